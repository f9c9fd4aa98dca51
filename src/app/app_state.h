// appState: everything one process owns, and the start-up steps that fill it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/fanout_writer.h"
#include "app/flags.h"
#include "base/local_time.h"
#include "base/unique_fd.h"
#include "base/writer.h"
#include "config/config.h"
#include "log/journal.h"
#include "log/logger.h"
#include "smtp/client.h"

namespace larkpost::app {

/// The application state: one per process, alive until it ends. main() calls
/// the steps in declaration order; each is called once.
class appState {
 public:
  /// `platform` and `version` are the build's texts for the version line.
  appState(std::string platform, std::string version);
  appState(const appState&) = delete;
  appState& operator=(const appState&) = delete;

  /// Creates the logger: standard output, minimum level info. When standard
  /// output is the systemd journal (JOURNAL_STREAM), its lines start with
  /// their syslog priority.
  void initLogger();

  /// Parses the command line `argv` (program name first), opens the log file
  /// named by -log (appending, created with mode 0640) and acts on -debug and
  /// -version. Returns the exit status when the process must end here: 2 after
  /// a parse error or help (usage on standard error),
  /// 1 after an empty
  /// -config or a log file that cannot be opened (logged), 0 after -version.
  /// Returns nullopt when start-up goes on.
  /// REQUIRES: initLogger() was called.
  std::optional<int> initFlags(std::span<const std::string_view> argv);

  /// Loads the configuration file named by flags.configPath into `config`,
  /// reads the password from smtp.password_file when one is named, and
  /// compiles the source filter. Returns the failure, prefixed by the step
  /// that failed. Logs only a warning when a file holding the password can
  /// be read by other users.
  base::Status initConfig();

  /// Creates the mail client over config.SMTP with the shared logger.
  void initSMTPClient();

  /// The mailing run. Returns the exit status: 0 when the job completed (the
  /// mail was sent and every sent file was dealt with as configured, or
  /// nothing was to be sent), 75 when a failure that may pass by itself ended
  /// it, 1 for any other failure. Everything that went wrong is logged.
  int run();

  /// -check: connects and logs in as configured, tells what it found, and
  /// quits, sending nothing. Returns 0, or the failure's exit status (1 or
  /// 75) after logging it.
  int check();

  /// -dry-run: the run's own decisions (what earlier runs left, the record,
  /// the listing, the split into messages) logged as what it would do,
  /// with nothing sent or changed; with -check too, it also connects and
  /// logs in as check() does, so that the split follows the server's SIZE,
  /// then quits. Returns what run() would return, short of what only
  /// sending reveals.
  int dryRun();

  /// Shut-down: closes the log file, ignoring failure. Safe to call twice.
  void close();

  config::appConfig config;
  std::unique_ptr<log::Logger> log;
  base::UniqueFd logf;
  std::unique_ptr<smtp::Client> smtp;
  Flags flags;
  /// The time the run reads once for the date placeholders of its targets.
  base::Clock clock = base::SystemClock;

 private:
  std::string platform_;
  std::string version_;
  base::FdWriter stdout_writer_;
  std::unique_ptr<log::JournalPriorityWriter> journal_writer_;  // when stdout is the journal
  base::Writer* stdout_sink_ = &stdout_writer_;  // standard output, prefixed for the journal
  std::unique_ptr<base::FdWriter> logfile_writer_;
  std::unique_ptr<FanoutWriter> fanout_writer_;
};

}  // namespace larkpost::app
