// The open-file limit: raising it at start-up, and the room it leaves.

#include "run/open_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>

namespace larkpost::run {
namespace {

// Descriptors the send needs beside the attachments: the connection, and
// files opened one at a time while sending (name resolution, trusted
// certificates, media type tables).
constexpr uint64_t kKeptBack = 16;

// The descriptors open now: the entries of /proc/self/fd but the one used to
// read it; without /proc, the numbers below `limit` that are open.
uint64_t descriptorsInUse(uint64_t limit) {
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    uint64_t count = 0;
    while (const dirent* d = ::readdir(dir)) {
      if (d->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count > 0 ? count - 1 : 0;
  }
  uint64_t count = 0;
  const int probe_to = static_cast<int>(std::min<uint64_t>(limit, 1 << 16));
  for (int fd = 0; fd < probe_to; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) ++count;
  }
  return count;
}

}  // namespace

void raiseOpenFileLimit() {
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

std::optional<openFileRoom> currentOpenFileRoom() {
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const uint64_t limit = lim.rlim_cur;
  const uint64_t taken = descriptorsInUse(limit) + kKeptBack;
  return openFileRoom{limit, limit > taken ? limit - taken : 0};
}

}  // namespace larkpost::run
