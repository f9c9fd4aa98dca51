// smtp.oauth2 as the configuration gives it: the settings that do not go
// together, and the files of secrets read at load with the same care as the
// password file.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/load_config.h"
#include "log/logger.h"
#include "testing/temp_dir.h"
#include "testing/writers.h"

namespace larkpost::config {
namespace {

struct Loaded {
  base::Status status;
  appConfig config;
  std::vector<std::string> log;  // the lines without their time stamps
};

Loaded Load(const testing::TempDir& dir, const std::string& smtp_keys) {
  const std::string path = dir.Join("config.json");
  testing::WriteFile(path, fmt::format(R"({{"smtp": {{"username": "robot@example.com"{}}}}})",
                                       smtp_keys));
  testing::StringWriter out;
  std::unique_ptr<log::Logger> logger = log::NewLogger(&out, log::kDebug);
  Loaded loaded;
  loaded.status = LoadConfig(path, &loaded.config, logger.get());
  for (size_t start = 0, end; (end = out.data.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = out.data.substr(start, end - start);
    loaded.log.push_back(line.substr(line.find("][") + 1));
  }
  return loaded;
}

TEST(OAuth2Settings, SettingsThatDoNotGoTogetherFailTheLoadWithoutShowingAValue) {
  struct Case {
    const char* name;
    std::string keys;  // inside "smtp"
    std::string want;  // after "Could not decode configuration: "
  };
  const Case cases[] = {
      {"with a password", R"(, "password": "pw-1", "oauth2": {"token_file": "/t"})",
       "smtp.oauth2 and smtp.password are both set"},
      {"with a password file", R"(, "password_file": "/p", "oauth2": {"token_file": "/t"})",
       "smtp.oauth2 and smtp.password_file are both set"},
      {"token file and token URL",
       R"(, "oauth2": {"token_file": "/t", "token_url": "https://login.example.com/token"})",
       "smtp.oauth2.token_file and smtp.oauth2.token_url are both set"},
      {"neither", R"(, "oauth2": {"client_id": "id"})",
       "smtp.oauth2 needs token_file (a token kept fresh by another tool) or token_url (the "
       "token request)"},
      {"an empty object", R"(, "oauth2": {})",
       "smtp.oauth2 needs token_file (a token kept fresh by another tool) or token_url (the "
       "token request)"},
      {"plain http", R"(, "oauth2": {"token_url": "http://login.example.com/token"})",
       "smtp.oauth2.token_url: found a string that is not an https URL; expected an https URL "
       "(such as https://login.example.com/oauth2/token)"},
      {"a scheme alone", R"(, "oauth2": {"token_url": "https://"})",
       "smtp.oauth2.token_url: found a string that is not an https URL; expected an https URL "
       "(such as https://login.example.com/oauth2/token)"},
      {"a blank in the URL", R"(, "oauth2": {"token_url": "https://login.example.com/a b"})",
       "smtp.oauth2.token_url: found a string that holds a blank or a control character; "
       "expected an https URL (such as https://login.example.com/oauth2/token)"},
      {"no client id",
       R"(, "oauth2": {"token_url": "https://login.example.com/token", "refresh_token_file": "/r"})",
       "smtp.oauth2.client_id is not set; the token request needs it"},
      {"client credentials without a secret",
       R"(, "oauth2": {"token_url": "https://login.example.com/token", "client_id": "id"})",
       "smtp.oauth2.client_secret_file is not set; without refresh_token_file the token request "
       "uses the client_credentials grant, which needs it"},
      {"unknown mechanism", R"(, "oauth2": {"token_file": "/t", "mechanism": "PLAIN"})",
       "smtp.oauth2.mechanism: found a string that names no supported mechanism; expected "
       "XOAUTH2 or OAUTHBEARER"},
      {"a value of the wrong kind", R"(, "oauth2": {"token_file": ["/t"]})",
       "smtp.oauth2.token_file: found an array; expected a string"},
      {"oauth2 as a string", R"(, "oauth2": "ya29.token")",
       "smtp.oauth2: found a string; expected an object"},
      {"a NUL in a path", R"(, "oauth2": {"token_file": "/t\u0000x"})",
       "smtp.oauth2.token_file contains a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Loaded loaded = Load(dir, c.keys);
    EXPECT_EQ(loaded.status.message(), "Could not decode configuration: " + c.want);
    EXPECT_EQ(loaded.status.message().find("ya29"), std::string::npos);
    EXPECT_EQ(loaded.status.message().find("pw-1"), std::string::npos);
  }
}

TEST(OAuth2Settings, SecretFilesAreReadAtLoadWithTheChecksOfThePasswordFile) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("token"), "ya29.access\r\n");
  testing::WriteFile(dir.Join("secret"), "client-secret\n");
  testing::WriteFile(dir.Join("refresh"), "1//refresh");
  for (const char* name : {"token", "secret", "refresh"}) {
    ASSERT_EQ(::chmod(dir.Join(name).c_str(), 0600), 0);
  }
  {
    SCOPED_TRACE("a token file");
    Loaded loaded = Load(dir, fmt::format(R"(, "oauth2": {{"token_file": "{}", "MECHANISM": "xoauth2"}})",
                                          dir.Join("token")));
    ASSERT_TRUE(loaded.status.ok()) << loaded.status.message();
    EXPECT_TRUE(loaded.config.SMTP.OAuth2.Enabled);
    EXPECT_EQ(loaded.config.SMTP.OAuth2.Token, "ya29.access");
    EXPECT_EQ(loaded.config.SMTP.OAuth2.Mechanism, "xoauth2");
    EXPECT_TRUE(loaded.log.empty());
  }
  {
    SCOPED_TRACE("the token request");
    Loaded loaded = Load(
        dir, fmt::format(R"(, "oauth2": {{"token_url": "HTTPS://login.example.com/t", "client_id": "id",
                            "client_secret_file": "{}", "refresh_token_file": "{}", "scope": "s"}})",
                         dir.Join("secret"), dir.Join("refresh")));
    ASSERT_TRUE(loaded.status.ok()) << loaded.status.message();
    const smtp::OAuth2Config& oauth2 = loaded.config.SMTP.OAuth2;
    EXPECT_EQ(oauth2.Token, "");
    EXPECT_EQ(oauth2.ClientSecret, "client-secret");
    EXPECT_EQ(oauth2.RefreshToken, "1//refresh");
    EXPECT_EQ(oauth2.ClientID, "id");
    EXPECT_EQ(oauth2.Scope, "s");
  }
  {
    SCOPED_TRACE("no oauth2: password login as before");
    Loaded loaded = Load(dir, R"(, "password": "pw")");
    ASSERT_TRUE(loaded.status.ok()) << loaded.status.message();
    EXPECT_FALSE(loaded.config.SMTP.OAuth2.Enabled);
  }
}

TEST(OAuth2Settings, AnUnreadableOrOpenSecretFileIsNamedNeverShown) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string key;
    std::string content;  // "-" for no file at all
    mode_t mode;
    std::string error;    // "" when the load succeeds; "$F" stands for the path
    std::string warning;  // "" for none
  };
  const Case cases[] = {
      {"a token file others may read", "token_file", "ya29.access\n", 0644, "",
       "[warning] OAuth 2.0 token file \"$F\" holds an OAuth 2.0 access token and is readable "
       "by other users (mode 0644); restrict it with chmod 600"},
      {"a refresh token file others may read", "refresh_token_file", "1//r\n", 0604, "",
       "[warning] OAuth 2.0 refresh token file \"$F\" holds an OAuth 2.0 refresh token and is "
       "readable by other users (mode 0604); restrict it with chmod 600"},
      {"an empty token file", "token_file", "\n", 0600,
       "Could not read OAuth 2.0 token file \"$F\": the file holds no OAuth 2.0 access token", ""},
      {"no client secret file", "client_secret_file", "-", 0600,
       "Could not read OAuth 2.0 client secret file \"$F\": No such file or directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.Join(c.key);
    if (c.content != "-") {
      testing::WriteFile(file, c.content);
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    }
    std::string keys = fmt::format(R"("{}": "{}")", c.key, file);
    if (c.key != "token_file") {
      keys += R"(, "token_url": "https://login.example.com/t", "client_id": "id")";
      if (c.key != "client_secret_file") {
        keys += fmt::format(R"(, "client_secret_file": "{}")", dir.Join("cs"));
        testing::WriteFile(dir.Join("cs"), "cs\n");
        ASSERT_EQ(::chmod(dir.Join("cs").c_str(), 0600), 0);
      }
    }
    Loaded loaded = Load(dir, ", \"oauth2\": {" + keys + "}");
    auto expand = [&](std::string text) {
      if (size_t at = text.find("$F"); at != std::string::npos) text.replace(at, 2, file);
      return text;
    };
    EXPECT_EQ(loaded.status.message(), expand(c.error));
    EXPECT_EQ(loaded.log, c.warning.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{expand(c.warning)});
    std::string shown = loaded.status.message();
    for (const std::string& line : loaded.log) shown += line;
    EXPECT_EQ(shown.find("ya29"), std::string::npos);
    EXPECT_EQ(shown.find("1//r"), std::string::npos);
  }
}

}  // namespace
}  // namespace larkpost::config
