// PlanRun: what a run would do, shown without connecting or changing a file.
#pragma once

#include "base/local_time.h"
#include "config/config.h"
#include "log/logger.h"

namespace larkpost::run {

/// Lists and matches config.Files.Source as MailFiles does (the filter,
/// files.min_age_seconds against `clock`), opens each match to read it as
/// the run would, and logs at info level, for each file that would go,
/// "Would send %q (<size> bytes), then <what>": "delete it", "rename it to
/// %q", "move it to %q" (the target path, date placeholders filled in from
/// `clock` now) or "leave it in place"; a file that cannot be opened is a
/// warning, "Would leave source file %q: <reason>". Ends with "Would send
/// <n> file(s), <total> bytes in all", and, when nothing matched and
/// send_without_files is set, "Would send one message without attachments";
/// with mail.smime, "The messages would be encrypted to <n> certificates
/// (<cipher>) and signed as %q" (smime::DescribeProtection).
/// send_without_files is set, "Would send one message without attachments".
/// With files.compress, each file is read and compressed to tell its
/// archive's size (attachments.h: dryRunWords), the archive names of
/// "zip_per_message" are told first, and the last line adds the compressed
/// total.
/// Connects to nothing, takes no lock and changes nothing on disk. Returns
/// kExitCompleted, or kExitFailed after logging a folder that cannot be
/// opened or listed.
int PlanRun(config::appConfig& config, log::Logger& log, const base::Clock& clock);

}  // namespace larkpost::run
