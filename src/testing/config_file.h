// ConfigFileText and WriteConfigFile: a configuration as the file the larkpost
// binary reads, for tests that run the binary.
#pragma once

#include <string>

#include "config/config.h"

namespace larkpost::testing {

/// The JSON text of `config`: its "smtp", "mail" and "files" sections with
/// every key, and "send_without_files"; "password_file" only when set. The
/// derived caches are left out.
/// REQUIRES: every text in `config` is valid UTF-8.
std::string ConfigFileText(const config::appConfig& config);

/// A job as the tests of the binary run it: it mails the files of `source`
/// from robot@example.org to ops@example.org, subject "Export", logging in
/// as "larkpost" with a password to 127.0.0.1 (plain, port 0 until the test
/// sets it), and deletes what it sent.
config::appConfig LocalJob(const std::string& source);

/// Writes ConfigFileText(config) to `path` with mode 0600, as a file that
/// holds the password should be kept, so the run logs no warning about who
/// can read it. Aborts the test on failure.
void WriteConfigFile(const std::string& path, const config::appConfig& config);

}  // namespace larkpost::testing
