/*
 * Opens the folder itself as a read-only descriptor and holds a non-blocking exclusive flock on it
 * for as long as the caller keeps the returned descriptor.
 */
#include "app/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace larkpost::app {

base::Result<base::UniqueFd> lockSourceFolder(const std::string& folder) {
  base::UniqueFd fd(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::UniqueFd();
  // A signal that interrupts flock is simply retried. Only EWOULDBLOCK, meaning a lock held
  // elsewhere, becomes an error status; any other failure yields an empty descriptor.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return base::Status::Error("another run holds the lock");
    return base::UniqueFd();
  }
  return fd;
}

}  // namespace larkpost::app
