// MailFiles: the mailing run, one job from listing the source folder to
// handling the files the server accepted; or the same run shown, not made.
#pragma once

#include <functional>

#include "base/local_time.h"
#include "config/config.h"
#include "log/logger.h"
#include "smtp/client.h"

namespace larkpost::run {

/// How MailFiles runs.
struct runOptions {
  /// A dry run: every decision of the run is taken by the run's own code
  /// (the lock, what earlier runs left, the record, the listing, the ages,
  /// the compressed sizes, the split into messages, the files too large for
  /// any message) and told at info level, and nothing is sent, handled or
  /// changed on disk. Its exit status is what the run would give, short of
  /// what only sending reveals.
  bool dry_run = false;
  /// With dry_run: connects and logs in as the run would, so that the split
  /// also follows the server's SIZE, then says QUIT. `connected`, when set,
  /// is called once logged in, to tell what the connection found.
  bool connect = false;
  std::function<void(const smtp::Connection& conn)> connected;
};

/// Lists config.Files.Source, sends the matching files through `client` and,
/// once the server accepted them, deletes, renames or moves them as the file
/// rules say; `clock` dates the targets. Returns the exit status
/// (exit_status.h): kExitCompleted when the mail was sent and every sent file
/// was dealt with as configured, or nothing was to be sent; when a failure
/// ended the run (the lock, the connection, a send), exitStatusOf that
/// failure; otherwise kExitFailed when a file stayed with an error or a
/// handling failed. Everything that went wrong is logged through `log`.
/// Everything that depends only on local facts (the candidates, their
/// sizes, the split under mail.max_message_size) is done before
/// connecting; the server's SIZE only narrows the split.
/// `config` is not const only because its filter is compiled on first use.
int MailFiles(config::appConfig& config, smtp::Client& client, log::Logger& log,
              const base::Clock& clock, const runOptions& options = {});

}  // namespace larkpost::run
