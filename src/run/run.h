// MailFiles: the mailing run, one job from listing the source folder to
// handling the files the server accepted.
#pragma once

#include "base/local_time.h"
#include "config/config.h"
#include "log/logger.h"
#include "smtp/client.h"

namespace larkpost::run {

/// Lists config.Files.Source, sends the matching files through `client` and,
/// once the server accepted them, deletes, renames or moves them as the file
/// rules say; `clock` dates the targets. Returns the exit status
/// (exit_status.h): kExitCompleted when the mail was sent and every sent file
/// was dealt with as configured, or nothing was to be sent; when a failure
/// ended the run (the lock, the connection, a send), exitStatusOf that
/// failure; otherwise kExitFailed when a file stayed with an error or a
/// handling failed. Everything that went wrong is logged through `log`.
/// `config` is not const only because its filter is compiled on first use.
int MailFiles(config::appConfig& config, smtp::Client& client, log::Logger& log,
               const base::Clock& clock);

}  // namespace larkpost::run
