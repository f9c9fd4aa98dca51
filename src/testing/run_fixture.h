// RunFixture: what a mailing run needs, over a real temporary folder, with a
// fake mail client, a debug logger into memory and a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/local_time.h"
#include "config/config.h"
#include "log/logger.h"
#include "testing/fake_client.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/writers.h"

namespace larkpost::testing {

/// Everything below `root`, sorted, relative to it: "dir/" for a folder,
/// "name=content" for a file, "name->target" for a symbolic link, "name|" for
/// anything else.
std::vector<std::string> Tree(const std::string& root);

/// The folder "outbox" of a fresh temporary folder is the source; the time
/// zone is +01:00 and the clock reads 2024-02-03 14:05:09 local time.
class RunFixture : public ::testing::Test {
 protected:
  RunFixture();

  config::FilesConfig& Files() { return config_.Files; }
  /// The mailing run over config_, client_, log_ and clock_: true when it
  /// completed (exit status 0). The exit status goes to status_.
  bool Run();
  /// Sets the source filter, dropping the compiled one.
  void SetFilter(std::string re);
  /// Writes the file `name` of the source folder.
  void Put(const std::string& name, const std::string& content);
  /// `text` with every "$D" replaced by the temporary folder.
  std::string Sub(std::string text) const;
  /// The log lines without their time stamps: "[debug] message".
  std::vector<std::string> LogLines() const;
  /// The searching line, then one match line per name.
  std::vector<std::string> ListingLines(const std::vector<std::string>& names) const;
  /// Tree() of the temporary folder.
  std::vector<std::string> DiskState() const { return Tree(dir_.path()); }
  /// Forgets what the log, the client and the clock recorded.
  void Reset();
  /// Empties the temporary folder but for an empty source folder, and resets.
  void StartOver();

  ScopedTz tz_{"XXX-1"};
  TempDir dir_;
  TempDir state_;  // the record of accepted files, apart from what DiskState shows
  std::string source_;
  StringWriter out_;
  config::appConfig config_;
  std::unique_ptr<log::Logger> log_;
  FakeClient client_;
  base::Clock clock_;
  base::TimePoint now_;
  int clock_reads_ = 0;
  int status_ = -1;  // the exit status of the last Run()
};

}  // namespace larkpost::testing
