// The lock on the source folder that keeps two runs of one job apart.
#include "run/run_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace larkpost::run {

base::Status lockSourceFolder(int folder_fd) {
  while (::flock(folder_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // The other run ends by itself; a later start finds the folder free.
    if (errno == EWOULDBLOCK) {
      return base::Status::Error("another run holds the lock", base::Status::Kind::kTransient);
    }
    break;
  }
  return base::Status::OK();
}

}  // namespace larkpost::run
