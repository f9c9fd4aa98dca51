// sentEntry: what a sent file was, taken while it was still open.
#include "run/sent_entry.h"

#include <fcntl.h>

#include <cerrno>

namespace larkpost::run {

sentEntry describeSentEntry(std::string name, const sourceFile& file) {
  sentEntry entry{std::move(name)};
  entry.seen = file.entry().toStat();
  // Dealing with a link moves or removes the link alone; its target is safe.
  // Still, a target that changed while it was read went out mixed, so the
  // link stays for the next run to send it whole.
  const bool same_file = S_ISLNK(entry.seen.st_mode) ||
                         (S_ISREG(entry.seen.st_mode) && sameFileState(entry.seen, file.opened()));
  entry.intact = same_file && file.ReadWhole();
  return entry;
}

bool unchangedSinceSent(int folder_fd, const sentEntry& entry, bool ignore_change_time) {
  struct stat now;
  if (::fstatat(folder_fd, entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  if (!entry.intact) return false;
  return ignore_change_time ? sameFileContent(now, entry.seen) : sameFileState(now, entry.seen);
}

}  // namespace larkpost::run
