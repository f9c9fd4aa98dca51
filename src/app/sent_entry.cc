/*
 * Snapshots each sent folder entry with lstat right after the send, and later compares the entry
 * then on disk against that snapshot before post-processing deletes or moves it.
 * describeSentEntries pairs names with the still-open files by index, so both spans must be in the
 * same order. unchangedSinceSent is then called once per entry, with the path built from the same
 * folder and name.
 */
#include "app/sent_entry.h"

#include <cerrno>

#include "app/joined_path.h"

namespace larkpost::app {
namespace {

bool sameState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

sentEntry describe(const std::string& path, std::string name, const sourceFile& file) {
  sentEntry entry{std::move(name)};
  // When lstat fails, the entry keeps intact false. unchangedSinceSent then rejects it, unless the
  // entry has vanished by then.
  if (::lstat(path.c_str(), &entry.seen) != 0) return entry;
  if (S_ISLNK(entry.seen.st_mode)) {
    // Dealing with a link moves or removes the link alone; its target is safe.
    entry.intact = true;
    return entry;
  }
  base::Result<struct stat> opened = file.Stat();
  // The size is compared with the bytes read, not with the opened file's current size. Data
  // appended after the read therefore leaves the entry not intact. A directory or other
  // non-regular entry is never intact.
  entry.intact = S_ISREG(entry.seen.st_mode) && opened.ok() &&
                 opened->st_dev == entry.seen.st_dev && opened->st_ino == entry.seen.st_ino &&
                 static_cast<uint64_t>(entry.seen.st_size) == file.bytes_read();
  return entry;
}

}  // namespace

std::vector<sentEntry> describeSentEntries(const std::string& folder,
                                           std::span<const std::string> names,
                                           std::span<const sourceFile> files) {
  std::vector<sentEntry> entries;
  entries.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    entries.push_back(describe(joinedPath(folder, names[i]), names[i], files[i]));
  }
  return entries;
}

bool unchangedSinceSent(const std::string& path, const sentEntry& entry) {
  struct stat now;
  // An entry that is gone counts as unchanged. Any other lstat failure counts as changed, so the
  // entry is left alone.
  if (::lstat(path.c_str(), &now) != 0) return errno == ENOENT;
  return entry.intact && sameState(now, entry.seen);
}

}  // namespace larkpost::app
