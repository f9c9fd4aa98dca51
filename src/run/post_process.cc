// Post-processing: deleting, renaming or moving each file the server
// accepted, once it is known to be the file that was sent.
#include "run/post_process.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/quoted.h"
#include "base/stop_signal.h"
#include "base/unique_fd.h"
#include "run/file_ops.h"
#include "run/joined_path.h"
#include "run/placeholders.h"
#include "run/private_names.h"

namespace larkpost::run {
namespace {

// Owner and group may enter the sent folders; others may not.
constexpr mode_t kFolderMode = 0750;

// The last element of a name that may hold slashes.
std::string_view lastElement(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The absolute path of the folder open as `fd`, for the record; `shown`
// (made absolute) when the system cannot tell.
std::string folderPath(int fd, const std::string& shown) {
  char buf[PATH_MAX];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') {
    return std::string(buf, static_cast<size_t>(n));
  }
  if (shown.starts_with('/')) return shown;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return shown;
  return joinedPath(cwd, shown);
}

// The name a sent entry is handled under.
struct takenOut {
  handlingOutcome outcome = handlingOutcome::kDone;
  std::string name;                 // to act on: the private name, or the entry's own
  std::optional<struct stat> seen;  // the entry under the private name
};

// A handling that failed, or an entry that changed, leaves the entry under
// its own name again; when that name was taken meanwhile, it stays under its
// private name, and a warning names both.
bool putBack(int dir, const std::string& hidden, const std::string& name, log::Logger& log) {
  if (::renameat2(dir, hidden.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return true;
  (void)log.Warningf("Source file {} is kept as {}: its name was taken meanwhile",
                     base::quoted(name), base::quoted(hidden));
  return false;
}

// Takes `entry` out of the folder's name space under its private name and
// checks it there. A changed entry goes back to its name (kChanged then). A
// file system that cannot rename without replacing keeps the entry under
// its own name, checked as before.
takenOut takeOut(int dir, const sentEntry& entry, bool ignore_change_time, log::Logger& log) {
  takenOut taken;
  taken.name = entry.name;
  if (!unchangedSinceSent(dir, entry, ignore_change_time)) {
    taken.outcome = handlingOutcome::kChanged;
    return taken;
  }
  const std::string hidden = handlingName(entry.token.empty() ? newToken() : entry.token, entry.name);
  if (::renameat2(dir, entry.name.c_str(), dir, hidden.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system that cannot rename without replacing keeps the entry
    // under its name, checked just now; an entry that went is reported by
    // the act on its name.
    return taken;
  }
  // The rename moved the change time: what was taken out must be the very
  // file that was checked, the same device and inode, size and modification
  // time. A file replaced in between (a new version renamed over the name)
  // is another inode. From here on, its state is what it now is.
  struct stat now;
  if (::fstatat(dir, hidden.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFileContent(now, entry.seen)) {
    taken.name = hidden;
    taken.seen = now;
    return taken;
  }
  taken.outcome = handlingOutcome::kChanged;
  (void)putBack(dir, hidden, entry.name, log);
  return taken;
}

}  // namespace

void handlingTally::add(handlingOutcome outcome) {
  switch (outcome) {
    case handlingOutcome::kDone:
      break;
    case handlingOutcome::kFailed:
      ++failed;
      break;
    case handlingOutcome::kChanged:
      ++changed;
      break;
    case handlingOutcome::kStopped:
      ++stopped;
      break;
  }
}

void handlingTally::add(const handlingTally& other) {
  failed += other.failed;
  changed += other.changed;
  stopped += other.stopped;
}

fileRule ruleOf(const config::FilesConfig& files) {
  if (files.DeleteSourceFiles) return fileRule::kDelete;
  if (files.RenameSourceFiles) return fileRule::kRename;
  if (files.MoveSourceFiles) return fileRule::kMove;
  return fileRule::kLeave;
}

// One pass: the files of one date (one message, or one recovery step).
class fileHandler::pass {
 public:
  pass(fileHandler& handler, const base::LocalTime& now)
      : h_(handler), dates_(dateTable(now)) {}

  // Deals with `entry`, which now goes by `from` in the source folder (its
  // own name, or the private name it was taken out under).
  bool apply(const sentEntry& entry, const std::string& from) {
    switch (ruleOf(h_.files_)) {
      case fileRule::kLeave:
        return true;
      case fileRule::kDelete:
        return deleteFile(entry, from);
      case fileRule::kRename:
        return renameFile(entry, from);
      case fileRule::kMove:
        return moveFile(entry, from);
    }
    return true;
  }

 private:
  // The dated destination folder, with a descriptor to move into it.
  struct destination {
    std::string shown;
    base::UniqueFd fd;
    bool is_source = false;  // the source folder itself
  };

  bool deleteFile(const sentEntry& entry, const std::string& from) {
    (void)h_.log_.Debugf("main.app.run: Deleting source file {}", base::quoted(entry.name));
    // unlinkat removes a symbolic link itself, never its target.
    if (::unlinkat(h_.source_dir_, from.c_str(), 0) != 0) {
      (void)h_.log_.Warningf("Error deleting source file {}: {}", base::quoted(entry.name),
                             base::ErrnoError("", errno).message());
      return false;
    }
    return true;
  }

  // The destination folder, created when missing and opened once for the
  // pass (its name depends only on the pass's date); nullptr after logging
  // the failure, and tried again for the next file.
  const destination* makeDestination() {
    if (dest_) return &*dest_;
    destination dest{destinationFolder(h_.files_.Destination, dates_), {}};
    base::Status made = makeFolders(dest.shown, kFolderMode);
    if (made.ok()) {
      base::Result<base::UniqueFd> fd = openTargetFolder(dest.shown);
      if (fd.ok()) {
        dest.fd = std::move(*fd);
        struct stat a;
        struct stat b;
        dest.is_source = ::fstat(dest.fd.get(), &a) == 0 && ::fstat(h_.source_dir_, &b) == 0 &&
                         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        return &dest_.emplace(std::move(dest));
      }
      made = fd.error();
    }
    (void)h_.log_.Warningf("Error creating folder {}: {}", base::quoted(dest.shown),
                           made.message());
    return nullptr;
  }

  // A new name that stays in the source folder, where the filter matches
  // it, has the file mailed again by every later run: said once per run.
  void warnWhenMailedAgain(const sentEntry& entry, const std::string& new_name,
                           std::string_view rule) {
    if (h_.warned_mailed_again_ || h_.filter_ == nullptr || new_name.find('/') != std::string::npos ||
        !RE2::PartialMatch(new_name, *h_.filter_)) {
      return;
    }
    h_.warned_mailed_again_ = true;
    (void)h_.log_.Warningf(
        "Handled files stay in the source folder under names that source_regex matches, so "
        "every later run mails them again: {} becomes {} by {}",
        base::quoted(entry.name), base::quoted(new_name), rule);
  }

  bool moveTo(const sentEntry& entry, const std::string& from, int target_dir,
              const std::string& shown_folder, const std::string& new_name) {
    if (isReservedName(lastElement(new_name))) {
      (void)h_.log_.Warningf("Error moving source file {}: the name {} is reserved for larkpost's "
                             "own files",
                             base::quoted(entry.name), base::quoted(new_name));
      return false;
    }
    moveRequest move{
        .from_dir = h_.source_dir_,
        .from = from,
        .to_dir = target_dir,
        .to = new_name,
        .shown_to = joinedPath(shown_folder, new_name),
        .expected = &entry.seen,
        .token = entry.token,
    };
    if (h_.record_ != nullptr && !entry.token.empty()) {
      acceptedRecord* record = h_.record_;
      move.before_copy = [record, &shown_folder](const moveRequest& m) {
        recordEntry copy;
        copy.kind = recordEntry::Kind::kCopy;
        copy.token = m.token;
        copy.folder = folderPath(m.to_dir, shown_folder);
        copy.target = m.to;
        base::Status noted = record->Append(std::span(&copy, 1));
        if (noted.ok()) return noted;
        return base::Status::Error(fmt::format(
            "could not note the copy in the record of accepted files {}: {}",
            base::quoted(record->path()), noted.message()));
      };
    }
    if (base::Status st = moveNoReplace(move); !st.ok()) {
      (void)h_.log_.Warningf("Error moving source file {}: {}", base::quoted(entry.name),
                             st.message());
      return false;
    }
    return true;
  }

  bool renameFile(const sentEntry& entry, const std::string& from) {
    std::string new_name = renamedName(h_.files_.Rename, dates_, entry.name);
    const std::string rule = fmt::format("files.rename {}", base::quoted(h_.files_.Rename));
    if (!h_.files_.MoveSourceFiles) {
      (void)h_.log_.Debugf("main.app.run: Renaming source file {} to {}", base::quoted(entry.name),
                           base::quoted(new_name));
      warnWhenMailedAgain(entry, new_name, rule);
      return moveTo(entry, from, h_.source_dir_, h_.files_.Source, new_name);
    }
    const destination* dest = makeDestination();
    if (!dest) return false;
    (void)h_.log_.Debugf("main.app.run: Moving source file {} to destination {}, renaming to {}",
                         base::quoted(entry.name), base::quoted(dest->shown),
                         base::quoted(new_name));
    if (dest->is_source) warnWhenMailedAgain(entry, new_name, rule);
    return moveTo(entry, from, dest->fd.get(), dest->shown, new_name);
  }

  bool moveFile(const sentEntry& entry, const std::string& from) {
    const destination* dest = makeDestination();
    if (!dest) return false;
    (void)h_.log_.Debugf("main.app.run: Moving source file {} to destination {}",
                         base::quoted(entry.name), base::quoted(dest->shown));
    if (dest->is_source) {
      warnWhenMailedAgain(entry, entry.name,
                          fmt::format("files.destination {}", base::quoted(h_.files_.Destination)));
    }
    return moveTo(entry, from, dest->fd.get(), dest->shown, entry.name);
  }

  fileHandler& h_;
  const placeholderTable dates_;
  std::optional<destination> dest_;
};

fileHandler::fileHandler(const config::FilesConfig& files, int source_dir,
                         acceptedRecord* record, const re2::RE2* filter, log::Logger& log)
    : files_(files), source_dir_(source_dir), record_(record), filter_(filter), log_(log) {}

handlingTally fileHandler::Handle(std::span<const sentEntry> sent, const base::LocalTime& now,
                                  const betweenCheckAndAct& between) {
  return Handle(
      sent.size(), [sent](size_t i) { return sent[i]; }, now, between);
}

handlingTally fileHandler::Handle(size_t count, const sentSource& next,
                                  const base::LocalTime& now, const betweenCheckAndAct& between) {
  handlingTally tally;
  if (ruleOf(files_) == fileRule::kLeave) return tally;
  pass current(*this, now);
  // The files this pass took out: taking out or acting on one name of a
  // hard-linked file moves the change time its other names show.
  std::vector<std::pair<dev_t, ino_t>> touched;
  for (size_t i = 0; i < count; ++i) {
    if (base::StopSignal() != 0) {
      tally.stopped += count - i;
      break;
    }
    const sentEntry entry = next(i);
    // Only a file that had other names when it was opened can be met again
    // under one of them (a link made later moved its change time, and its
    // own check fails); a link count of 0 is one the record did not keep.
    const bool shared = entry.seen.st_nlink != 1;
    const bool linked =
        shared && std::find(touched.begin(), touched.end(),
                            std::pair{entry.seen.st_dev, entry.seen.st_ino}) != touched.end();
    // Checking the name and then acting on it would race with an exporter
    // that replaces the file in between (a new version renamed over it):
    // the new version would be deleted unsent. So the entry is first taken
    // out of the folder's name space under a private name, and what is
    // checked, and then deleted or moved, is that.
    takenOut taken = takeOut(source_dir_, entry, linked, log_);
    if (taken.outcome == handlingOutcome::kChanged) {
      (void)log_.Warningf("Source file {} changed after it was sent; left in place",
                          base::quoted(entry.name));
      tally.add(handlingOutcome::kChanged);
      continue;
    }
    if (shared) touched.emplace_back(entry.seen.st_dev, entry.seen.st_ino);
    if (between) between(entry.name);
    sentEntry checked = entry;
    if (taken.seen) checked.seen = *taken.seen;
    const bool done = current.apply(checked, taken.name);
    if (!done && taken.name != entry.name) (void)putBack(source_dir_, taken.name, entry.name, log_);
    tally.add(done ? handlingOutcome::kDone : handlingOutcome::kFailed);
  }
  return tally;
}

handlingOutcome fileHandler::Finish(const sentEntry& entry, const std::string& private_name,
                                    const base::LocalTime& now) {
  // Leaving the files in place is a rule too: under their own names.
  if (ruleOf(files_) == fileRule::kLeave) {
    return putBack(source_dir_, private_name, entry.name, log_) ? handlingOutcome::kDone
                                                                : handlingOutcome::kFailed;
  }
  pass current(*this, now);
  if (current.apply(entry, private_name)) return handlingOutcome::kDone;
  (void)putBack(source_dir_, private_name, entry.name, log_);
  return handlingOutcome::kFailed;
}

}  // namespace larkpost::run
