#include "app/file_ops.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace larkpost::app {
namespace {

base::Status mkdirError(const std::string& path, int err) {
  return base::ErrnoError(fmt::format("mkdir {}", path), err);
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Status makeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return mkdirError(path, ENOENT);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? base::Status::OK() : mkdirError(path, ENOTDIR);
  }

  // The parent: drop trailing slashes, then the last element.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (base::Status st_parent = makeFolders(path.substr(0, start - 1), mode); !st_parent.ok()) {
      return st_parent;
    }
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Made meanwhile by someone else, or a ".." element naming a folder.
    if (isFolder(path)) return base::Status::OK();
    return mkdirError(path, err);
  }
  return base::Status::OK();
}

base::Status moveNoReplace(const std::string& from, const std::string& to) {
  // rename(2) onto the same name is a no-op; RENAME_NOREPLACE would call the
  // file itself an existing target.
  if (from == to) return base::Status::OK();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return base::Status::OK();
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) return linkThenUnlink(from, to);
  return base::ErrnoError(fmt::format("rename {} {}", from, to), err);
}

base::Status linkThenUnlink(const std::string& from, const std::string& to) {
  // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    return base::ErrnoError(fmt::format("link {} {}", from, to), errno);
  }
  if (::unlink(from.c_str()) != 0) {
    int err = errno;
    // Gone already: the file lives on under its new name alone.
    if (err == ENOENT) return base::Status::OK();
    // The old name still holds the file, so dropping the new one loses nothing.
    (void)::unlink(to.c_str());
    return base::ErrnoError(fmt::format("unlink {}", from), err);
  }
  return base::Status::OK();
}

}  // namespace larkpost::app
