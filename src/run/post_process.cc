// Post-processing: deleting, renaming or moving each file the server
// accepted, once it is known to be the file that was sent.
#include "run/post_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/quoted.h"
#include "base/unique_fd.h"
#include "run/file_ops.h"
#include "run/joined_path.h"
#include "run/placeholders.h"

namespace larkpost::run {
namespace {

// Owner and group may enter the sent folders; others may not.
constexpr mode_t kFolderMode = 0750;

enum class fileRule { kLeave, kDelete, kRename, kMove };

fileRule ruleOf(const config::FilesConfig& files) {
  if (files.DeleteSourceFiles) return fileRule::kDelete;
  if (files.RenameSourceFiles) return fileRule::kRename;
  if (files.MoveSourceFiles) return fileRule::kMove;
  return fileRule::kLeave;
}

// The pass over the sent files of one run.
class postProcessor {
 public:
  postProcessor(const config::FilesConfig& files, int source_dir, const base::LocalTime& now,
                log::Logger& log)
      : files_(files), source_dir_(source_dir), dates_(dateTable(now)), log_(log) {}

  bool apply(fileRule rule, const sentEntry& entry) {
    switch (rule) {
      case fileRule::kLeave:
        return true;
      case fileRule::kDelete:
        return deleteFile(entry);
      case fileRule::kRename:
        return renameFile(entry);
      case fileRule::kMove:
        return moveFile(entry);
    }
    return true;
  }

 private:
  // The dated destination folder, with a descriptor to move into it.
  struct destination {
    std::string shown;
    base::UniqueFd fd;
  };

  bool deleteFile(const sentEntry& entry) {
    (void)log_.Debugf("main.app.run: Deleting source file {}", base::quoted(entry.name));
    // unlinkat removes a symbolic link itself, never its target.
    if (::unlinkat(source_dir_, entry.name.c_str(), 0) != 0) {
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

  bool moveTo(const sentEntry& entry, int target_dir, const std::string& shown_folder,
              const std::string& new_name) {
    const moveRequest move{
        .from_dir = source_dir_,
        .from = entry.name,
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

  bool renameFile(const sentEntry& entry) {
    std::string new_name = renamedName(files_.Rename, dates_, entry.name);
    if (!files_.MoveSourceFiles) {
      (void)log_.Debugf("main.app.run: Renaming source file {} to {}", base::quoted(entry.name),
                        base::quoted(new_name));
      return moveTo(entry, source_dir_, files_.Source, new_name);
    }
    const destination* dest = makeDestination();
    if (!dest) return false;
    (void)log_.Debugf("main.app.run: Moving source file {} to destination {}, renaming to {}",
                      base::quoted(entry.name), base::quoted(dest->shown), base::quoted(new_name));
    return moveTo(entry, dest->fd.get(), dest->shown, new_name);
  }

  bool moveFile(const sentEntry& entry) {
    const destination* dest = makeDestination();
    if (!dest) return false;
    (void)log_.Debugf("main.app.run: Moving source file {} to destination {}",
                      base::quoted(entry.name), base::quoted(dest->shown));
    return moveTo(entry, dest->fd.get(), dest->shown, entry.name);
  }

  const config::FilesConfig& files_;
  int source_dir_;
  const placeholderTable dates_;
  log::Logger& log_;
  std::optional<destination> dest_;
};

}  // namespace

bool postProcessFiles(const config::FilesConfig& files, int source_dir, std::span<const sentEntry> sent,
                      const base::LocalTime& now, log::Logger& log) {
  const fileRule rule = ruleOf(files);
  postProcessor processor(files, source_dir, now, log);
  bool all_done = true;
  for (const sentEntry& entry : sent) {
    if (rule != fileRule::kLeave && !unchangedSinceSent(source_dir, entry)) {
      (void)log.Warningf("Source file {} changed after it was sent; left in place",
                         base::quoted(entry.name));
      all_done = false;
      continue;
    }
    all_done = processor.apply(rule, entry) && all_done;
  }
  return all_done;
}

}  // namespace larkpost::run
