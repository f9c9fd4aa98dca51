// File-system steps of post-processing: making folders and moving files
// without ever replacing one, on one file system or across two.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "base/result.h"
#include "base/status.h"
#include "base/unique_fd.h"

namespace larkpost::run {

/// Creates the folder `path` with every missing parent, each with `mode` (as
/// reduced by the umask). Succeeds without change when `path` is a folder
/// already (a link to one counts). Fails when `path` is empty or it or a
/// parent exists as something else. The failure's text is the reason alone
/// ("Not a directory", "Permission denied"); the caller names the folder.
base::Status makeFolders(const std::string& path, mode_t mode);

/// Opens the folder `path` (following links) as the folder of later *at
/// calls; it need not be readable. Fails with the reason alone.
base::Result<base::UniqueFd> openTargetFolder(const std::string& path);

/// One move: the entry `from` of the folder open as `from_dir` becomes `to`,
/// relative to the folder open as `to_dir` (`to` may name a place below it).
struct moveRequest {
  int from_dir = -1;
  std::string from;
  int to_dir = -1;
  std::string to;
  /// The target as messages show it.
  std::string shown_to;
  /// When set, what `from` (not followed) must still be, by sameFileState;
  /// a move across file systems checks it on the file it copies.
  const struct stat* expected = nullptr;
  /// When set, a copy across file systems is written under the temporary
  /// name copyName(token) beside `to` (private_names.h), one a later run can
  /// tell; an entry left there by an attempt before is replaced.
  std::string token{};
  /// When set, runs before a copy across file systems creates anything in
  /// the target folder (to note where its temporary goes); its failure
  /// fails the move, with the source left alone.
  std::function<base::Status(const moveRequest& move)> before_copy{};
};

/// Moves an entry as rename(2) does, never replacing an existing target
/// (file, link or folder): a symbolic link is moved itself, and the same name
/// in the same folder changes nothing. Where the file system cannot rename
/// without replacing, links the new name and then removes the old one.
///
/// Across file systems (EXDEV) it copies, as mv does but safely: the content
/// goes into a new temporary name beside the target (created exclusively,
/// with the source's permission bits), gets the source's access and
/// modification times and is synced, then takes its final name without
/// replacing anything; the target folder is synced, and only then is the
/// source removed. A link is copied as a new link to the same target. On
/// every failure no copy is left and the source stays; if the source cannot
/// be removed after the copy landed, the copy is removed again, so the file
/// is never in both places.
///
/// The failure's text is the cause alone: "target \"<shown_to>\" already
/// exists", "changed after it was sent", or the system's reason such as
/// "Permission denied".
base::Status moveNoReplace(const moveRequest& move);

/// Makes `to` (in `to_dir`) a second name of `from` (in `from_dir`; a link is
/// linked itself, not followed) and removes `from`. Fails when `to` exists.
/// When `from` cannot be removed, `to` is removed again, so the file keeps
/// exactly its old name. Failures as moveNoReplace.
/// Where linking is refused (EPERM, protected hard links), falls back to
/// reserveThenRename.
base::Status linkThenUnlink(const moveRequest& move);

/// True when the entry `copy` (in `copy_dir`) holds what `original` (in
/// `original_dir`) holds, as a finished move across file systems leaves it:
/// two symbolic links to the same target, or two regular files of the same
/// size and modification time whose bytes are equal. False when either is
/// missing or cannot be read.
bool isCopyOf(int copy_dir, const std::string& copy, int original_dir,
              const std::string& original);

/// For a file system that can neither rename without replacing nor link:
/// takes the name `to` with an empty file created exclusively (O_CREAT |
/// O_EXCL), then renames `from` over that reservation; a failure removes the
/// reservation. Fails with "target ... already exists" when `to` exists.
base::Status reserveThenRename(const moveRequest& move);

}  // namespace larkpost::run
