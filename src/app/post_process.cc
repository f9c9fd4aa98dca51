/*
 * Decides what happens to each source file after a mail run has sent it: left alone, deleted,
 * renamed in the source folder, or moved, possibly renamed, into a dated destination folder.
 * ruleOf picks one rule from the configuration, and postProcessFiles applies it to every sent
 * entry after checking the file has not changed since it was sent. The helpers log their own
 * failures as warnings and report them as false, so one bad file never stops the rest.
 */
#include "app/post_process.h"

#include <unistd.h>

#include <optional>

#include "app/file_ops.h"
#include "app/joined_path.h"
#include "app/placeholders.h"
#include "base/quoted.h"

namespace larkpost::app {
namespace {

// Owner and group may enter the sent folders; others may not.
constexpr mode_t kFolderMode = 0750;

enum class fileRule { kLeave, kDelete, kRename, kMove };

// Flags are checked in order of precedence: with DeleteSourceFiles and MoveSourceFiles both set
// the file is deleted, and with RenameSourceFiles and MoveSourceFiles both set the rule is
// kRename, whose handler also does the move.
fileRule ruleOf(const FilesConfig& files) {
  if (files.DeleteSourceFiles) return fileRule::kDelete;
  if (files.RenameSourceFiles) return fileRule::kRename;
  if (files.MoveSourceFiles) return fileRule::kMove;
  return fileRule::kLeave;
}

bool deleteSourceFile(const FilesConfig& files, const std::string& name, log::Logger& log) {
  (void)log.Debugf("main.app.run: Deleting source file {}", base::quoted(name));
  // unlink removes a symbolic link itself, never its target.
  if (::unlink(joinedPath(files.Source, name).c_str()) != 0) {
    (void)log.Warningf("Error deleting source file {}", base::quoted(name));
    return false;
  }
  return true;
}

// The dated destination folder, created when missing; nullopt after logging
// the failure.
std::optional<std::string> makeDestination(const FilesConfig& files, const placeholderTable& dates,
                                           log::Logger& log) {
  // The destination's placeholders are filled from the run's date table, so every file of one run
  // goes into the same folder.
  std::string folder = destinationFolder(files.Destination, dates);
  if (!makeFolders(folder, kFolderMode).ok()) {
    (void)log.Warningf("Error creating folder {}", base::quoted(folder));
    return std::nullopt;
  }
  return folder;
}

bool moveSourceFile(const FilesConfig& files, const std::string& name,
                    const std::string& target_folder, const std::string& new_name,
                    log::Logger& log) {
  base::Status st =
      moveNoReplace(joinedPath(files.Source, name), joinedPath(target_folder, new_name));
  if (!st.ok()) {
    (void)log.Warningf("Error moving source file {}", base::quoted(name));
    return false;
  }
  return true;
}

bool applyRenameRule(const FilesConfig& files, const std::string& name,
                     const placeholderTable& dates, log::Logger& log) {
  std::string new_name = renamedName(files.Rename, dates, name);
  // Without the move flag the file is renamed where it lies, in the source folder.
  std::string target_folder = files.Source;
  // MoveSourceFiles loses to RenameSourceFiles in ruleOf, so it is read again here to rename into
  // the dated destination instead.
  if (files.MoveSourceFiles) {
    std::optional<std::string> destination = makeDestination(files, dates, log);
    if (!destination) return false;
    (void)log.Debugf("main.app.run: Moving source file {} to destination {}, renaming to {}",
                     base::quoted(name), base::quoted(*destination), base::quoted(new_name));
    target_folder = std::move(*destination);
  } else {
    (void)log.Debugf("main.app.run: Renaming source file {} to {}", base::quoted(name),
                     base::quoted(new_name));
  }
  return moveSourceFile(files, name, target_folder, new_name, log);
}

bool applyMoveRule(const FilesConfig& files, const std::string& name, const placeholderTable& dates,
                   log::Logger& log) {
  std::optional<std::string> destination = makeDestination(files, dates, log);
  if (!destination) return false;
  (void)log.Debugf("main.app.run: Moving source file {} to destination {}", base::quoted(name),
                   base::quoted(*destination));
  // A plain move keeps the file's own name.
  return moveSourceFile(files, name, *destination, name, log);
}

}  // namespace

bool postProcessFiles(const FilesConfig& files, std::span<const sentEntry> sent,
                      const base::LocalTime& now, log::Logger& log) {
  const fileRule rule = ruleOf(files);
  // Built once from `now`, so dated names and folders do not differ between files of the same run.
  const placeholderTable dates = dateTable(now);
  bool all_done = true;
  for (const sentEntry& entry : sent) {
    const std::string& name = entry.name;
    // kLeave skips the change check, so a file rewritten after sending still counts as handled
    // when nothing is done to it.
    if (rule != fileRule::kLeave && !unchangedSinceSent(joinedPath(files.Source, name), entry)) {
      (void)log.Warningf("Source file {} changed after it was sent; left in place",
                         base::quoted(name));
      all_done = false;
      continue;
    }
    bool done = true;
    switch (rule) {
      case fileRule::kLeave:
        break;
      case fileRule::kDelete:
        done = deleteSourceFile(files, name, log);
        break;
      case fileRule::kRename:
        done = applyRenameRule(files, name, dates, log);
        break;
      case fileRule::kMove:
        done = applyMoveRule(files, name, dates, log);
        break;
    }
    // The loop goes on after a failure; the result is true only when every entry was handled.
    all_done = all_done && done;
  }
  return all_done;
}

}  // namespace larkpost::app
