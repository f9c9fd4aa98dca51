// Recovery: the first step of every run, under the folder lock. It finishes
// what an earlier run that was killed or stopped left under private names
// (private_names.h), as that run would have finished it, and handles again
// the files the record says the server accepted that are still in the
// folder.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "base/local_time.h"
#include "log/logger.h"
#include "run/accepted_record.h"
#include "run/post_process.h"

namespace larkpost::run {

struct recovered {
  /// Names the server accepted before: still in the folder as sent, or put
  /// back after a handling that failed again. They are not mailed again.
  std::set<std::string> accepted;
  /// How the handlings of this step went.
  handlingTally tally;
};

/// Under the lock on the source folder open as `folder_fd`, which proves no
/// other run of it is alive:
///  - each file an earlier run left under a private name is finished: when
///    the record says the server accepted it, its handling is done now with
///    the current rules (through `handler`, with its usual log lines; a copy
///    across file systems that had already landed only loses its source);
///    otherwise it goes back under its own name, without replacing anything
///    (a warning names both when the name is taken, or names the private
///    name when its own name cannot be told);
///  - partial copies that an earlier run left in a destination are removed;
///  - a file the record says the server accepted, still in the folder as it
///    was sent, is handled again;
///  - lines of the record that cannot be read are reported once each (a
///    warning with the record's path and line number) and dropped: nothing
///    is done by them;
///  - the record is rewritten without the lines that no longer matter.
/// Each recovery is logged at info level, each failure at warning level. No
/// step begins after a stop signal. `record` is null for a job that keeps
/// none (it leaves its files in place): a private name then goes back under
/// its own name.
/// `clock` is read once, when something is to be handled: the date of the
/// targets.
/// With `preview` set (a dry run), every decision is taken as above but
/// nothing is done: each is logged at info level as what would be done
/// ("Would finish ...", "Would put back ...", "Would remove the partial copy
/// ...", "Would handle source file %q again without mailing it ..."), with
/// `preview(name)` telling what the handling would do with the file, and
/// the record is not rewritten. The names in `accepted` are the same.
using handlingPreview = std::function<std::string(const std::string& name)>;
recovered recoverFolder(int folder_fd, acceptedRecord* record, fileHandler& handler,
                        const base::Clock& clock, log::Logger& log,
                        const handlingPreview& preview = {});

/// Rewrites `record` without the lines whose files are gone from the folder
/// open as `folder_fd` (handled, or replaced by another file) and without
/// the copy lines whose temporary is gone; a failure is a warning.
void compactRecord(acceptedRecord& record, int folder_fd, log::Logger& log);

}  // namespace larkpost::run
