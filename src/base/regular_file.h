// OpenRegularFile: opening a file by name for reading without ever waiting,
// and refusing anything that is not a regular file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace larkpost::base {

/// A regular file open for reading, and what fstat said of it right after
/// the open.
struct RegularFile {
  UniqueFd fd;
  struct stat st {};
};

/// How a folder in the place of the file is reported.
enum class FolderText {
  kSystem,      // the system's text for EISDIR, "Is a directory"
  kNotRegular,  // "not a regular file", like every other kind of entry
};

/// Opens `path` (relative to the folder open as `dir_fd`; AT_FDCWD for the
/// working directory), following symbolic links, read-only and close-on-exec.
/// Never waits and never opens what is not a regular file: the entry is
/// looked at first (opening a device can have effects of its own, a tape
/// rewinds), the open does not block on a named pipe (O_NONBLOCK, which has
/// no effect on the reads of a regular file), and fstat checks what was
/// actually opened, since the entry may have been replaced in between.
/// Fails with the system's reason alone (such as "No such file or
/// directory"), with "not a regular file" for a pipe, a device or a socket,
/// and for a folder as `folder` says. The caller names the file.
Result<RegularFile> OpenRegularFile(int dir_fd, const std::string& path,
                                    FolderText folder = FolderText::kSystem);

}  // namespace larkpost::base
