// larkpost: mails the matching files of one folder, then deletes, renames or
// moves them once the server has accepted the message.
#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/build_info.h"
#include "base/stop_signal.h"
#include "run/open_files.h"

namespace {

using larkpost::app::appState;

// A process started with standard input, output or error closed would hand
// those numbers to the next files it opens, and log lines meant for standard
// output would land in the log file or a socket. Park them on /dev/null.
void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // open() returns the lowest free number, which is this one.
      if (open("/dev/null", O_RDWR) < 0) return;
    }
  }
}

// The start-up sequence. Returns the process's exit status.
int RunSteps(appState& app, const std::vector<std::string_view>& args) {
  if (auto exit_status = app.initFlags(args)) return *exit_status;
  if (larkpost::base::Status st = app.initConfig(); !st.ok()) {
    (void)app.log->Errorf("{}", st.message());
    return 1;
  }
  app.initSMTPClient();
  if (app.flags.dryRun) return app.dryRun();
  if (app.flags.check) return app.check();
  return app.run();
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe or a reset connection must be an error value, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM, SIGINT and SIGHUP end the run after the step in progress. A
  // failure leaves their default actions, which a killed run's successor
  // copes with all the same.
  (void)larkpost::base::InstallStopHandlers();
  ReserveStandardDescriptors();
  // Every matched file is open while the mail is sent; under the usual soft
  // limit of 1024 a large batch would never go out.
  larkpost::run::raiseOpenFileLimit();

  std::vector<std::string_view> args(argv, argv + argc);
  appState app(larkpost::app::kPlatformText, larkpost::app::kVersionText);
  app.initLogger();
  int status = 1;
  try {
    status = RunSteps(app, args);
  } catch (const std::exception& e) {
    (void)app.log->Errorf("Internal error: {}", e.what());
  }
  app.close();
  return status;
}
