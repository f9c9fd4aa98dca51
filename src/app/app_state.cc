/*
 * Holds one run's state and sets it up in steps: initLogger first, since initFlags logs through
 * it, then initFlags, initConfig and initSMTPClient, before one of run, check or dryRun, and
 * finally close. Lines go to standard output, through a journal priority writer when standard
 * output is the journal. When a log path is given, they also go to that file through a fanout
 * writer.
 */
#include "app/app_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/check.h"
#include "base/status.h"
#include "config/load_config.h"
#include "log/journal.h"
#include "run/run.h"

namespace larkpost::app {
namespace {

void WriteStderr(std::string_view text) {
  // Nothing useful can be done when standard error itself fails.
  (void)base::FdWriter(STDERR_FILENO, "/dev/stderr").Write(text);
}

}  // namespace

appState::appState(std::string platform, std::string version)
    : platform_(std::move(platform)),
      version_(std::move(version)),
      stdout_writer_(STDOUT_FILENO, "/dev/stdout") {}

void appState::initLogger() {
  // Under systemd, standard output may be the journal, which takes each
  // line's priority from a prefix; the log file never gets one.
  if (log::StdoutIsJournal()) {
    journal_writer_ = std::make_unique<log::JournalPriorityWriter>(&stdout_writer_);
    stdout_sink_ = journal_writer_.get();
  }
  log = log::NewLogger(stdout_sink_, log::kInfo);
  if (journal_writer_) log->SetLevelListener(journal_writer_.get());
}

std::optional<int> appState::initFlags(std::span<const std::string_view> argv) {
  // With an empty argv the usage text names "larkpost" and the whole empty span is parsed as
  // flags.
  std::string_view program = argv.empty() ? std::string_view("larkpost") : argv[0];
  FlagsParse parsed = ParseFlags(argv.empty() ? argv : argv.subspan(1));
  switch (parsed.outcome) {
    case FlagsParse::Outcome::kHelp:
      WriteStderr(UsageText(program));
      // Help and flag errors both exit with 2, usage on standard error.
      return 2;
    case FlagsParse::Outcome::kError:
      WriteStderr(parsed.error + "\n" + UsageText(program));
      return 2;
    case FlagsParse::Outcome::kOk:
      break;
  }
  flags = std::move(parsed.flags);

  if (flags.configPath.empty()) {
    (void)log->Errorf("One or more required argument(s) are missing or empty\n\n");
    WriteStderr(UsageText(program));
    return 1;
  }

  if (!flags.logPath.empty()) {
    // O_APPEND keeps earlier runs' lines and O_CLOEXEC keeps the descriptor out of child
    // processes.
    int fd = ::open(flags.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
      base::Status err = base::ErrnoError(fmt::format("open {}", flags.logPath), errno)
                             .Wrap("main.app.initFlags: Could not open logfile for writing");
      (void)log->Errorf("{}", err.message());
      return 1;
    }
    logf.reset(fd);
    logfile_writer_ = std::make_unique<base::FdWriter>(fd, flags.logPath);
    // The log file is fed from the raw writer, not the journal sink, so its lines carry no
    // priority prefix.
    fanout_writer_ = std::make_unique<FanoutWriter>(stdout_sink_, logfile_writer_.get());
    log->SetWriter(fanout_writer_.get());
  }

  if (flags.debug) {
    log->SetMinLevel(log::kDebug);
    (void)log->Debugf("main.app.initFlags: Command-line arguments: {}", FormatFlags(flags));
  }

  // The version is logged only after the log file is set up, so it reaches that file too.
  if (flags.version) {
    (void)log->Infof("larkpost {} version {}", platform_, version_);
    return 0;
  }
  // No exit code means the caller goes on with the run.
  return std::nullopt;
}

base::Status appState::initConfig() {
  return config::LoadConfig(flags.configPath, &config, log.get());
}

void appState::initSMTPClient() { smtp = smtp::NewClient(&config.SMTP, log.get()); }

int appState::run() { return run::MailFiles(config, *smtp, *log, clock); }

int appState::check() { return checkConnection(config, *smtp, *log, clock()); }

int appState::dryRun() {
  // A dry run connects only when the check flag is set.
  run::runOptions options{.dry_run = true, .connect = flags.check};
  const base::TimePoint now = clock();
  if (flags.check) {
    logSmimeCertificates(config, *log, now);
    // Captures one time point so the certificates and the connection are described against the
    // same moment.
    options.connected = [this, now](const smtp::Connection& conn) {
      describeConnection(config, conn, *log, now);
    };
  }
  return run::MailFiles(config, *smtp, *log, clock, options);
}

void appState::close() {
  // The logger is pointed back at standard output before the file is closed, so no line goes to a
  // closed descriptor.
  if (!logf.valid()) return;
  // Later lines (there should be none) go to standard output alone.
  log->SetWriter(stdout_sink_);
  (void)logf.Close(flags.logPath);
}

}  // namespace larkpost::app
