// Post-processing: what happens to the sent files once the server has
// accepted the message.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/local_time.h"
#include "config/config.h"
#include "log/logger.h"
#include "run/accepted_record.h"
#include "run/sent_entry.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace larkpost::run {

/// What happens to a sent file: the first rule set, in this precedence.
enum class fileRule { kLeave, kDelete, kRename, kMove };
fileRule ruleOf(const config::FilesConfig& files);

/// How the handling of one file ended.
enum class handlingOutcome {
  kDone,     // deleted, renamed or moved as configured (or left, by the rules)
  kFailed,   // a step failed (logged); the file is back under its name
  kChanged,  // the file changed since it was sent; it stays for a later run
  kStopped,  // not begun: a stop signal came first
};

/// The outcomes of a pass, counted.
struct handlingTally {
  size_t failed = 0;
  size_t changed = 0;
  size_t stopped = 0;
  void add(handlingOutcome outcome);
  void add(const handlingTally& other);
  bool complete() const { return failed == 0 && changed == 0 && stopped == 0; }
};

/// `between`, when set, runs after the check and before the act (tests).
using betweenCheckAndAct = std::function<void(const std::string& name)>;

/// Deals with sent files by the first rule set in `files` (delete, rename
/// (and move), move; with none set, leaves them), relative to the source
/// folder open as `source_dir`. One per run: a warning said once per run is
/// said once. Not copyable; everything given must outlive it.
class fileHandler {
 public:
  /// `record` (may be null) gets a line before each copy across file
  /// systems, saying where its temporary goes. `filter` (may be null) is the
  /// source filter, for the warning about handled files whose new names it
  /// matches in the source folder.
  fileHandler(const config::FilesConfig& files, int source_dir, acceptedRecord* record,
              const re2::RE2* filter, log::Logger& log);
  fileHandler(const fileHandler&) = delete;
  fileHandler& operator=(const fileHandler&) = delete;

  /// Deals with each of `sent`, in order. An entry that changed since it was
  /// opened (replaced, appended to, rewritten in place, or still being
  /// written) is left in place with a warning, so a file that was not sent
  /// whole is never lost. Date placeholders all take their values from
  /// `now`. A rename or move never replaces an existing file, and a move onto
  /// another file system copies safely (moveNoReplace). A failure is a
  /// warning naming that file or folder and its cause, and never stops the
  /// next file. Once a stop signal came (base::StopSignal), no further file
  /// is begun; the one in progress is finished, a copy across file systems
  /// included.
  /// Each entry is first taken out of the folder under its private name
  /// (handlingName of its token; a token is drawn when it has none), a
  /// rename that replaces nothing, checked there, and deleted or moved from
  /// there; a changed entry, or one whose handling failed, goes back to its
  /// name (never replacing a file that took the name meanwhile; a warning
  /// names both then). So an exporter that replaces the file meanwhile never
  /// has its new version deleted or moved unsent. Two names of one file (hard
  /// links) are both handled: the change time this pass moves itself is no
  /// change.
  /// REQUIRES: the mail carrying `sent` was accepted and the files are
  /// closed; entries that carry a token are in the record.
  handlingTally Handle(std::span<const sentEntry> sent, const base::LocalTime& now,
                       const betweenCheckAndAct& between = {});
  /// The same for `count` entries, each made by `entry(i)` when its turn
  /// comes (in order, each once; none after a stop signal), so that a
  /// message of many files never holds all its entries at once.
  using sentSource = std::function<sentEntry(size_t i)>;
  handlingTally Handle(size_t count, const sentSource& entry, const base::LocalTime& now,
                       const betweenCheckAndAct& between = {});

  /// Finishes the handling of `entry`, which an earlier run took out under
  /// `private_name` and did not finish: deals with it by the rules, from
  /// there, with the usual log lines; a failure puts it back under its name.
  /// `entry.seen` is what the private name holds now.
  handlingOutcome Finish(const sentEntry& entry, const std::string& private_name,
                         const base::LocalTime& now);

 private:
  class pass;

  const config::FilesConfig& files_;
  int source_dir_;
  acceptedRecord* record_;
  const re2::RE2* filter_;
  log::Logger& log_;
  bool warned_mailed_again_ = false;
};

}  // namespace larkpost::run
