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
/// rules say; `clock` dates the targets. Returns true when the job completed:
/// the mail was sent and every sent file was dealt with as configured, or
/// nothing was to be sent. Everything that went wrong is logged through
/// `log`. `config` is not const only because its filter is compiled on
/// first use.
bool MailFiles(config::appConfig& config, smtp::Client& client, log::Logger& log,
               const base::Clock& clock);

}  // namespace larkpost::run
