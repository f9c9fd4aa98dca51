/*
 * Turns an appConfig into the JSON text the binary loads, builds a ready-made local job, and
 * writes it to disk with owner-only permissions. WriteConfigFile fills in a state folder beside
 * the file when none is set, then serialises through ConfigFileText. With OAuth2 enabled, the
 * inline password is swapped for file-based secrets.
 */
#include "testing/config_file.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace larkpost::testing {

std::string ConfigFileText(const config::appConfig& config) {
  const smtp::Config& smtp = config.SMTP;
  const smtp::Mail& mail = config.Mail;
  const config::FilesConfig& files = config.Files;
  // ordered_json keeps keys in insertion order, so the written file lists them exactly as below.
  nlohmann::ordered_json doc = {
      {"smtp",
       {{"host", smtp.Host},
        {"port", smtp.Port},
        {"ssl", smtp.SSL},
        {"tls", smtp.TLS},
        {"insecure_skip_verify", smtp.InsecureSkipVerify},
        {"helo_name", smtp.HeloName},
        {"username", smtp.Username},
        {"password", smtp.Password},
        {"timeout", smtp.Timeout}}},
      {"mail",
       {{"from", mail.From},
        {"to", mail.To},
        {"copy", mail.Copy},
        {"blind_copy", mail.BlindCopy},
        {"subject", mail.Subject},
        {"body", mail.Body},
        {"body_is_html", mail.BodyIsHTML},
        {"max_message_size", config.MaxMessageSize}}},
      {"files",
       {{"source", files.Source},
        {"source_regex", files.SourceRegex},
        {"delete_source_files", files.DeleteSourceFiles},
        {"move_source_files", files.MoveSourceFiles},
        {"rename_source_files", files.RenameSourceFiles},
        {"destination", files.Destination},
        {"rename", files.Rename},
        {"min_age_seconds", files.MinAgeSeconds},
        {"state_directory", files.StateDirectory}}},
      {"send_without_files", config.SendWithoutFiles},
  };
  // Added separately so the key is absent, not empty, when no password file is set.
  if (!config.SMTPPasswordFile.empty()) doc["smtp"]["password_file"] = config.SMTPPasswordFile;
  if (const smtp::OAuth2Config& oauth2 = smtp.OAuth2; oauth2.Enabled) {
    // Token login: the secrets are files of their own, as the load wants.
    doc["smtp"].erase("password");
    nlohmann::ordered_json keys = nlohmann::ordered_json::object();
    // Only non-empty values become keys; an unset field is omitted rather than written as an empty
    // string.
    auto add = [&keys](const char* key, const std::string& value) {
      if (!value.empty()) keys[key] = value;
    };
    add("token_file", oauth2.TokenFile);
    add("token_url", oauth2.TokenURL);
    add("client_id", oauth2.ClientID);
    add("client_secret_file", oauth2.ClientSecretFile);
    add("refresh_token_file", oauth2.RefreshTokenFile);
    add("scope", oauth2.Scope);
    add("mechanism", oauth2.Mechanism);
    doc["smtp"]["oauth2"] = keys;
  }
  return doc.dump(2) + "\n";
}

config::appConfig LocalJob(const std::string& source) {
  config::appConfig c;
  c.SMTP.Host = "127.0.0.1";
  c.SMTP.Username = "larkpost";
  c.SMTP.Password = "Tr0ub4dor&3-horse";
  c.Mail.From = "robot@example.org";
  c.Mail.To = {"ops@example.org"};
  c.Mail.Subject = "Export";
  c.Files.Source = source;
  c.Files.DeleteSourceFiles = true;
  return c;
}

void WriteConfigFile(const std::string& path, const config::appConfig& config) {
  // A job that handles its files keeps a record of them; a test's stays
  // beside its configuration, never in the home folder of whoever runs it.
  config::appConfig with_state = config;
  if (with_state.Files.StateDirectory.empty()) {
    // The folder of `path` plus "state": "/tmp/t/job.json" gives "/tmp/t/state". A path with no
    // slash gives the relative "state", since rfind's npos plus one wraps to 0.
    with_state.Files.StateDirectory = path.substr(0, path.rfind('/') + 1) + "state";
  }
  WriteFile(path, ConfigFileText(with_state));
  // std::abort stops the whole test binary, not just this test, after the failure is recorded.
  if (::chmod(path.c_str(), 0600) != 0) {
    ADD_FAILURE() << "cannot chmod " << path;
    std::abort();
  }
}

}  // namespace larkpost::testing
