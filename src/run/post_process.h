// Post-processing: what happens to the sent files once the server has
// accepted the message.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "base/local_time.h"
#include "config/config.h"
#include "log/logger.h"
#include "run/sent_entry.h"

namespace larkpost::run {

/// What happens to a sent file: the first rule set, in this precedence.
enum class fileRule { kLeave, kDelete, kRename, kMove };
fileRule ruleOf(const config::FilesConfig& files);

/// Deletes, renames (and moves) or moves each of `sent` (entries of the
/// source folder open as `source_dir`, in order) by the first rule set in
/// `files`, in that precedence; with none set, leaves them. An entry that
/// changed since it was opened (replaced, appended to, rewritten in place, or
/// still being written) is left in place with a warning, so a file that was
/// not sent whole is never lost. Date placeholders all take their values
/// from `now`. A rename or move never replaces an existing file, and a move
/// onto another file system copies safely (moveNoReplace). A failure is a
/// warning naming that file or folder and its cause, and never stops the
/// next file. Returns true when every file was dealt with.
/// REQUIRES: the mail carrying `sent` was sent and the files are closed.
/// Each entry is first taken out of the folder under a private name
/// (".larkpost-<pid>-<n>.handling", a rename that replaces nothing), checked
/// there, and deleted or moved from there; a changed entry, or one whose
/// handling failed, goes back to its name. So an exporter that replaces the
/// file meanwhile never has its new version deleted or moved unsent.
/// `between`, when set, runs after the check and before the act (tests).
using betweenCheckAndAct = std::function<void(const std::string& name)>;
bool postProcessFiles(const config::FilesConfig& files, int source_dir,
                      std::span<const sentEntry> sent, const base::LocalTime& now,
                      log::Logger& log, const betweenCheckAndAct& between = {});

}  // namespace larkpost::run
