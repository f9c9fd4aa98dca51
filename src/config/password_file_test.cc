// The password kept out of the configuration file (smtp.password_file), and
// the advice when a file holding the password is open to other users: as
// initConfig loads them, and as an operator meets them in a run.
#include "config/password_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/load_config.h"
#include "log/logger.h"
#include "mime/base64.h"
#include "testing/config_file.h"
#include "testing/good_server.h"
#include "testing/run_binary.h"
#include "testing/scripted_server.h"
#include "testing/temp_dir.h"
#include "testing/writers.h"

namespace larkpost::config {
namespace {

constexpr const char* kPassword = "Tr0ub4dor&3-horse";

struct Loaded {
  base::Status status;
  std::string password;
  std::vector<std::string> log;  // the lines without their time stamps
};

// Loads the file at `config_path` as start-up does, logging at debug level.
Loaded Load(const std::string& config_path) {
  testing::StringWriter out;
  std::unique_ptr<log::Logger> logger = log::NewLogger(&out, log::kDebug);
  appConfig config;
  Loaded loaded;
  loaded.status = LoadConfig(config_path, &config, logger.get());
  loaded.password = config.SMTP.Password;
  for (size_t start = 0, end; (end = out.data.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = out.data.substr(start, end - start);
    loaded.log.push_back(line.substr(line.find("][") + 1));
  }
  return loaded;
}

std::string ConfigText(const std::string& smtp_keys) {
  return fmt::format(R"({{"smtp": {{"username": "larkpost"{}}}}})", smtp_keys);
}

TEST(PasswordFile, IsReadOnceAtLoadAndNeverShown) {
  enum class Kind { kFile, kMissing, kFolder, kPipe, kNoPermission };
  struct Case {
    const char* name;
    Kind kind;
    std::string content;
    std::string error;     // "" for success; "$P" stands for the file's path
    std::string password;  // what the load gives
    std::string also = "";  // more keys of the smtp section
  };
  const std::string pw = kPassword;
  std::vector<Case> cases = {
      {"a line feed removed", Kind::kFile, pw + "\n", "", pw},
      {"CR LF removed", Kind::kFile, pw + "\r\n", "", pw},
      {"no line end", Kind::kFile, pw, "", pw},
      {"only one line end removed", Kind::kFile, pw + "\n\n", "", pw + "\n"},
      {"blanks and a lone CR kept", Kind::kFile, " " + pw + " \r", "", " " + pw + " \r"},
      {"the largest file", Kind::kFile, std::string(kMaxPasswordFileSize - 1, 'x') + "\n", "",
       std::string(kMaxPasswordFileSize - 1, 'x')},
      {"an empty password beside the file", Kind::kFile, pw + "\n", "", pw,
       R"(, "password": "")"},
      {"empty", Kind::kFile, "",
       "Could not read SMTP password file \"$P\": the file holds no password", ""},
      {"a line end alone", Kind::kFile, "\r\n",
       "Could not read SMTP password file \"$P\": the file holds no password", ""},
      {"too large", Kind::kFile, pw + std::string(kMaxPasswordFileSize, 'x'),
       "Could not read SMTP password file \"$P\": the file holds more than 65536 bytes", ""},
      {"missing", Kind::kMissing, "",
       "Could not read SMTP password file \"$P\": No such file or directory", ""},
      {"a folder", Kind::kFolder, "", "Could not read SMTP password file \"$P\": Is a directory",
       ""},
      {"a named pipe, which must not block", Kind::kPipe, "",
       "Could not read SMTP password file \"$P\": not a regular file", ""},
      {"both keys set", Kind::kFile, pw,
       "Could not decode configuration: smtp.password and smtp.password_file are both set", "",
       R"(, "password": "Tr0ub4dor&3-horse")"},
  };
  // Root reads whatever the mode says.
  if (::geteuid() != 0) {
    cases.push_back({"unreadable", Kind::kNoPermission, pw,
                     "Could not read SMTP password file \"$P\": Permission denied", ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Join("smtp-password");
    switch (c.kind) {
      case Kind::kFile:
      case Kind::kNoPermission:
        testing::WriteFile(path, c.content);
        ASSERT_EQ(::chmod(path.c_str(), c.kind == Kind::kFile ? 0600 : 0), 0);
        break;
      case Kind::kMissing:
        break;
      case Kind::kFolder:
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        break;
      case Kind::kPipe:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    }
    const std::string config = dir.Join("config.json");
    testing::WriteFile(config,
                       ConfigText(fmt::format(R"(, "password_file": "{}"{})", path, c.also)));
    Loaded loaded = Load(config);

    std::string error = c.error;
    if (size_t at = error.find("$P"); at != std::string::npos) error.replace(at, 2, path);
    EXPECT_EQ(loaded.status.message(), error);
    if (c.error.empty()) {
      EXPECT_EQ(loaded.password, c.password);
    }
    EXPECT_EQ(loaded.status.message().find("Tr0ub"), std::string::npos);
    EXPECT_EQ(loaded.log, std::vector<std::string>{});
  }
}

TEST(PasswordFile, OthersMayNotReadAFileHoldingThePassword) {
  struct Case {
    const char* name;
    bool in_config;       // the password is in the configuration file
    bool in_file;         // ... or in a password file
    mode_t config_mode;
    mode_t file_mode;
    std::string warning;  // "" for none; "$C" and "$P" stand for the paths
  };
  const Case cases[] = {
      {"owner only", true, false, 0600, 0, ""},
      {"owner and group", true, false, 0640, 0, ""},
      {"everyone may read", true, false, 0644, 0,
       "[warning] Configuration file \"$C\" holds the SMTP password and is readable by other "
       "users (mode 0644); restrict it with chmod 600"},
      {"others may write", true, false, 0602, 0,
       "[warning] Configuration file \"$C\" holds the SMTP password and is readable by other "
       "users (mode 0602); restrict it with chmod 600"},
      {"no password", false, false, 0644, 0, ""},
      {"password file owner only, configuration open", false, true, 0644, 0600, ""},
      {"password file owner and group", false, true, 0600, 0640, ""},
      {"password file open", false, true, 0600, 0604,
       "[warning] Password file \"$P\" holds the SMTP password and is readable by other users "
       "(mode 0604); restrict it with chmod 600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string config = dir.Join("config.json");
    const std::string file = dir.Join("pw");
    std::string keys;
    if (c.in_config) keys = fmt::format(R"(, "password": "{}")", kPassword);
    if (c.in_file) {
      keys = fmt::format(R"(, "password_file": "{}")", file);
      testing::WriteFile(file, std::string(kPassword) + "\n");
      ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    }
    testing::WriteFile(config, ConfigText(keys));
    ASSERT_EQ(::chmod(config.c_str(), c.config_mode), 0);

    Loaded loaded = Load(config);
    ASSERT_TRUE(loaded.status.ok()) << loaded.status.message();
    std::vector<std::string> want;
    if (!c.warning.empty()) {
      std::string line = c.warning;
      if (size_t at = line.find("$C"); at != std::string::npos) line.replace(at, 2, config);
      if (size_t at = line.find("$P"); at != std::string::npos) line.replace(at, 2, file);
      want.push_back(line);
    }
    EXPECT_EQ(loaded.log, want);
  }
}

// A run as an operator starts it: the password from a file reaches the
// server, at debug level no output line and no log line holds it in any
// form, and the advice about an open configuration file changes nothing of
// the run's outcome.
TEST(PasswordFile, ARunUsesItAndLogsNothingOfIt) {
  const std::string plain = std::string(1, '\0') + "larkpost" + '\0' + kPassword;
  const std::string secrets[] = {kPassword, mime::EncodeBase64(kPassword),
                                 mime::EncodeBase64(plain)};
  for (bool from_file : {true, false}) {
    SCOPED_TRACE(from_file ? "password file" : "password in an open configuration file");
    testing::TempDir dir;
    ASSERT_EQ(::mkdir(dir.Join("outbox").c_str(), 0700), 0);
    testing::WriteFile(dir.Join("outbox/a.csv"), "1;2\n");
    auto server = testing::ScriptedServer::Start({testing::GoodServer()});
    ASSERT_TRUE(server.ok()) << server.error().message();

    appConfig c;
    c.SMTP.Host = "127.0.0.1";
    c.SMTP.Port = (*server)->port();
    c.SMTP.Username = "larkpost";
    c.Mail.From = "robot@example.org";
    c.Mail.To = {"ops@example.org"};
    c.Files.Source = dir.Join("outbox");
    c.Files.DeleteSourceFiles = true;
    if (from_file) {
      testing::WriteFile(dir.Join("pw"), std::string(kPassword) + "\r\n");
      ASSERT_EQ(::chmod(dir.Join("pw").c_str(), 0400), 0);
      c.SMTPPasswordFile = dir.Join("pw");
    } else {
      c.SMTP.Password = kPassword;
    }
    const std::string config = dir.Join("config.json");
    testing::WriteFile(config, testing::ConfigFileText(c));
    ASSERT_EQ(::chmod(config.c_str(), 0644), 0);

    testing::BinaryRun run =
        testing::RunBinary({"-debug", "-config", config, "-log", dir.Join("log")});
    EXPECT_EQ(run.exit_status, 0) << run.out;
    const testing::ConnectionRecord& rec = (*server)->Finish()[0];
    ASSERT_GE(rec.received.size(), 2u);
    EXPECT_EQ(rec.received[1], "AUTH PLAIN " + mime::EncodeBase64(plain) + "\r\n");
    const bool warned =
        run.out.find("][warning] Configuration file \"" + config +
                     "\" holds the SMTP password and is readable by other users (mode 0644); "
                     "restrict it with chmod 600\n") != std::string::npos;
    EXPECT_EQ(warned, !from_file) << run.out;
    const std::string logfile = testing::ReadFile(dir.Join("log"));
    EXPECT_EQ(logfile, run.out);
    for (const std::string& secret : secrets) {
      EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
    }
  }
}

}  // namespace
}  // namespace larkpost::config
