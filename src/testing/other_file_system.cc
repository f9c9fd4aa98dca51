// A test folder on another file system than the temporary folders.

#include "testing/other_file_system.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

namespace larkpost::testing {

OtherFileSystem::OtherFileSystem(const std::string& here) {
  char path[] = "/dev/shm/larkpost-test-XXXXXX";
  if (::mkdtemp(path) == nullptr) {
    why_not_ = "no /dev/shm to move to";
    return;
  }
  path_ = path;
  struct stat a, b;
  if (::stat(here.c_str(), &a) != 0 || ::stat(path_.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    why_not_ = "/dev/shm is on the same file system as " + here;
  }
}

OtherFileSystem::~OtherFileSystem() {
  if (path_.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  // Folders a test made read-only must not survive it.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

}  // namespace larkpost::testing
