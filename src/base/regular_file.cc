// OpenRegularFile: look, open without waiting, check what was opened.
#include "base/regular_file.h"

#include <cerrno>

namespace larkpost::base {
namespace {

// With an empty context ErrnoError gives only the system text, such as "Is a directory".
// kNotRegular gets the generic text.
Status NotRegular(const struct stat& st, FolderText folder) {
  if (S_ISDIR(st.st_mode) && folder == FolderText::kSystem) return ErrnoError("", EISDIR);
  return Status::Error("not a regular file");
}

}  // namespace

Result<RegularFile> OpenRegularFile(int dir_fd, const std::string& path, FolderText folder) {
  struct stat looked;
  // Flag 0 follows symbolic links, and this look comes before any open, so a device or pipe is
  // never opened.
  if (::fstatat(dir_fd, path.c_str(), &looked, 0) != 0) return ErrnoError("", errno);
  if (!S_ISREG(looked.st_mode)) return NotRegular(looked, folder);

  RegularFile file;
  file.fd.reset(::openat(dir_fd, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.fd.valid()) return ErrnoError("", errno);
  // This checks the descriptor itself, which catches an entry replaced between fstatat and openat.
  // The stat data is returned to the caller.
  if (::fstat(file.fd.get(), &file.st) != 0) return ErrnoError("", errno);
  if (!S_ISREG(file.st.st_mode)) return NotRegular(file.st, folder);
  return file;
}

}  // namespace larkpost::base
