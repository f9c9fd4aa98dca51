// Post-processing: deleting, renaming or moving each file the server
// accepted, once it is known to be the file that was sent.
#include "run/post_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/quoted.h"
#include "base/unique_fd.h"
#include "run/file_ops.h"
#include "run/joined_path.h"
#include "run/placeholders.h"

namespace larkpost::run {
namespace {

// Owner and group may enter the sent folders; others may not.
constexpr mode_t kFolderMode = 0750;


// The pass over the sent files of one run.
class postProcessor {
 public:
  postProcessor(const config::FilesConfig& files, int source_dir, const base::LocalTime& now,
                log::Logger& log)
      : files_(files), source_dir_(source_dir), dates_(dateTable(now)), log_(log) {}

  // Deals with `entry`, which now goes by `from` in the source folder (its
  // own name, or the private name it was taken out under).
  bool apply(fileRule rule, const sentEntry& entry, const std::string& from) {
    switch (rule) {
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
  };

  bool deleteFile(const sentEntry& entry, const std::string& from) {
    (void)log_.Debugf("main.app.run: Deleting source file {}", base::quoted(entry.name));
    // unlinkat removes a symbolic link itself, never its target.
    if (::unlinkat(source_dir_, from.c_str(), 0) != 0) {
      (void)log_.Warningf("Error deleting source file {}: {}", base::quoted(entry.name),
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
    destination dest{destinationFolder(files_.Destination, dates_), {}};
    base::Status made = makeFolders(dest.shown, kFolderMode);
    if (made.ok()) {
      base::Result<base::UniqueFd> fd = openTargetFolder(dest.shown);
      if (fd.ok()) {
        dest.fd = std::move(*fd);
        return &dest_.emplace(std::move(dest));
      }
      made = fd.error();
    }
    (void)log_.Warningf("Error creating folder {}: {}", base::quoted(dest.shown), made.message());
    return nullptr;
  }

  bool moveTo(const sentEntry& entry, const std::string& from, int target_dir,
              const std::string& shown_folder, const std::string& new_name) {
    const moveRequest move{
        .from_dir = source_dir_,
        .from = from,
        .to_dir = target_dir,
        .to = new_name,
        .shown_to = joinedPath(shown_folder, new_name),
        .expected = &entry.seen,
    };
    if (base::Status st = moveNoReplace(move); !st.ok()) {
      (void)log_.Warningf("Error moving source file {}: {}", base::quoted(entry.name),
                          st.message());
      return false;
    }
    return true;
  }

  bool renameFile(const sentEntry& entry, const std::string& from) {
    std::string new_name = renamedName(files_.Rename, dates_, entry.name);
    if (!files_.MoveSourceFiles) {
      (void)log_.Debugf("main.app.run: Renaming source file {} to {}", base::quoted(entry.name),
                        base::quoted(new_name));
      return moveTo(entry, from, source_dir_, files_.Source, new_name);
    }
    const destination* dest = makeDestination();
    if (!dest) return false;
    (void)log_.Debugf("main.app.run: Moving source file {} to destination {}, renaming to {}",
                      base::quoted(entry.name), base::quoted(dest->shown), base::quoted(new_name));
    return moveTo(entry, from, dest->fd.get(), dest->shown, new_name);
  }

  bool moveFile(const sentEntry& entry, const std::string& from) {
    const destination* dest = makeDestination();
    if (!dest) return false;
    (void)log_.Debugf("main.app.run: Moving source file {} to destination {}",
                      base::quoted(entry.name), base::quoted(dest->shown));
    return moveTo(entry, from, dest->fd.get(), dest->shown, entry.name);
  }

  const config::FilesConfig& files_;
  int source_dir_;
  const placeholderTable dates_;
  log::Logger& log_;
  std::optional<destination> dest_;
};

// The name a sent entry is handled under.
struct takenOut {
  bool ok = false;
  std::string name;          // to act on: the private name, or the entry's own
  std::string private_name;  // set when a changed entry could not get its name back
  std::optional<struct stat> seen;  // the entry under the private name
};

// Takes `entry` out of the folder's name space under a private name and
// checks it there. A changed entry goes back to its name (never replacing a
// file that took the name meanwhile); ok is false then. A file system that
// cannot rename without replacing keeps the entry under its own name,
// checked as before.
takenOut takeOut(int dir, const sentEntry& entry, size_t index) {
  takenOut taken;
  taken.name = entry.name;
  if (!unchangedSinceSent(dir, entry)) return taken;
  // Unique within the pass; a name left over from an earlier pass makes the
  // rename fail, and the entry is then handled under its own name.
  const std::string hidden = fmt::format(".larkpost-{}-{}.handling", ::getpid(), index);
  if (::renameat2(dir, entry.name.c_str(), dir, hidden.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system that cannot rename without replacing keeps the entry
    // under its name, checked just now; an entry that went is reported by
    // the act on its name.
    taken.ok = true;
    return taken;
  }
  // The rename moved the change time: what was taken out must be the very
  // file that was checked, the same device and inode, size and modification
  // time. A file replaced in between (a new version renamed over the name)
  // is another inode. From here on, its state is what it now is.
  struct stat now;
  if (::fstatat(dir, hidden.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFileContent(now, entry.seen)) {
    taken.ok = true;
    taken.name = hidden;
    taken.seen = now;
    return taken;
  }
  if (::renameat2(dir, hidden.c_str(), dir, entry.name.c_str(), RENAME_NOREPLACE) != 0) {
    taken.private_name = hidden;
  }
  return taken;
}

// A handling that failed leaves the entry under its own name again.
void putBack(int dir, const std::string& hidden, const sentEntry& entry, log::Logger& log) {
  if (::renameat2(dir, hidden.c_str(), dir, entry.name.c_str(), RENAME_NOREPLACE) != 0) {
    (void)log.Warningf("Source file {} is kept as {}: its name was taken meanwhile",
                       base::quoted(entry.name), base::quoted(hidden));
  }
}

}  // namespace

fileRule ruleOf(const config::FilesConfig& files) {
  if (files.DeleteSourceFiles) return fileRule::kDelete;
  if (files.RenameSourceFiles) return fileRule::kRename;
  if (files.MoveSourceFiles) return fileRule::kMove;
  return fileRule::kLeave;
}

bool postProcessFiles(const config::FilesConfig& files, int source_dir,
                      std::span<const sentEntry> sent, const base::LocalTime& now,
                      log::Logger& log, const betweenCheckAndAct& between) {
  const fileRule rule = ruleOf(files);
  if (rule == fileRule::kLeave) return true;
  postProcessor processor(files, source_dir, now, log);
  bool all_done = true;
  for (size_t i = 0; i < sent.size(); ++i) {
    const sentEntry& entry = sent[i];
    // Checking the name and then acting on it would race with an exporter
    // that replaces the file in between (a new version renamed over it):
    // the new version would be deleted unsent. So the entry is first taken
    // out of the folder's name space under a private name, and what is
    // checked, and then deleted or moved, is that.
    takenOut taken = takeOut(source_dir, entry, i);
    if (!taken.ok) {
      all_done = false;
      (void)log.Warningf("Source file {} changed after it was sent; left in place",
                         base::quoted(entry.name));
      if (!taken.private_name.empty()) {
        (void)log.Warningf("Source file {} is kept as {}: its name was taken meanwhile",
                           base::quoted(entry.name), base::quoted(taken.private_name));
      }
      continue;
    }
    if (between) between(entry.name);
    sentEntry checked = entry;
    if (taken.seen) checked.seen = *taken.seen;
    const bool done = processor.apply(rule, checked, taken.name);
    if (!done && taken.name != entry.name) putBack(source_dir, taken.name, entry, log);
    all_done = done && all_done;
  }
  return all_done;
}

}  // namespace larkpost::run
