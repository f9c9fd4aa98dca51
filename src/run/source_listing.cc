// Listing the source folder and matching its entries against the filter.
#include "run/source_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "base/quoted.h"
#include "run/joined_path.h"
#include "run/private_names.h"

namespace larkpost::run {
namespace {

struct dirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

folderEntry::Kind kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return folderEntry::Kind::kFolder;
  if (S_ISREG(mode)) return folderEntry::Kind::kFile;
  if (S_ISLNK(mode)) return folderEntry::Kind::kLink;
  return folderEntry::Kind::kSpecial;
}

}  // namespace

base::Result<base::UniqueFd> openSourceFolder(const std::string& folder) {
  // O_NONBLOCK: a pipe named as the folder must fail, not wait.
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoError(fmt::format("open {}", folder), errno);
  return fd;
}

base::Result<std::vector<folderEntry>> listFolder(int folder_fd, const std::string& shown) {
  // The stream owns a descriptor of its own; the caller's stays open. A
  // duplicate shares the reading position, so start from the beginning.
  int fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoError(fmt::format("open {}", shown), errno);
  std::unique_ptr<DIR, dirCloser> dir(::fdopendir(fd));
  if (!dir) {
    int err = errno;
    ::close(fd);
    return base::ErrnoError(fmt::format("open {}", shown), err);
  }
  ::rewinddir(dir.get());

  std::vector<folderEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) return base::ErrnoError(fmt::format("readdir {}", shown), errno);
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since readdir saw it
      return base::ErrnoError(fmt::format("lstat {}", joinedPath(shown, name)), errno);
    }
    entries.push_back({std::string(name), kindOf(st.st_mode)});
  }

  // std::string compares as unsigned bytes, which is the order wanted.
  std::sort(entries.begin(), entries.end(),
            [](const folderEntry& a, const folderEntry& b) { return a.name < b.name; });
  return entries;
}

std::vector<std::string> matchSourceFiles(std::span<const folderEntry> entries,
                                          const re2::RE2& filter, log::Logger& log) {
  std::vector<std::string> matched;
  for (const folderEntry& entry : entries) {
    if (entry.kind == folderEntry::Kind::kFolder) continue;
    // What a run leaves under such names (a file being handled, a partial
    // copy) is the tool's own; the next run finishes it.
    if (isReservedName(entry.name)) {
      (void)log.Debugf("main.app.run: Passing over {}: names beginning with .larkpost- belong "
                       "to larkpost",
                       base::quoted(entry.name));
      continue;
    }
    if (!RE2::PartialMatch(entry.name, filter)) continue;
    if (entry.kind == folderEntry::Kind::kSpecial) {
      (void)log.Debugf("main.app.run: Skipping special file {}", base::quoted(entry.name));
      continue;
    }
    (void)log.Debugf("main.app.run: Source file {} matches filter", base::quoted(entry.name));
    matched.push_back(entry.name);
  }
  // The names are kept while every file is opened and described: without
  // the spare room the vector grew into, which may be as much again.
  matched.shrink_to_fit();
  return matched;
}

bool tooYoung(const struct timespec& modified, uint32_t min_age, base::TimePoint started) {
  using namespace std::chrono;
  // A file's time may be anything from INT64_MIN to INT64_MAX seconds (tmpfs
  // keeps both), so nothing is computed from it; the clock's seconds lie far
  // inside int64_t (system_clock counts nanoseconds), so `now - min_age`
  // cannot overflow.
  const int64_t now = duration_cast<seconds>(started.time_since_epoch()).count();
  return static_cast<int64_t>(modified.tv_sec) > now - static_cast<int64_t>(min_age);
}

std::optional<std::vector<std::string>> listMatching(int folder_fd, config::appConfig& config,
                                                     log::Logger& log) {
  base::Result<std::vector<folderEntry>> entries = listFolder(folder_fd, config.Files.Source);
  if (!entries.ok()) {
    (void)log.Errorf("Could not read source directory: {}", entries.error().message());
    return std::nullopt;
  }
  base::Result<const re2::RE2*> filter = config.getFilesSourceRegex();
  if (!filter.ok()) {
    // Loading compiled it already; only a state built some other way gets here.
    (void)log.Errorf("Could not parse source filter regex: {}", filter.error().message());
    return std::nullopt;
  }
  return matchSourceFiles(*entries, **filter, log);
}

}  // namespace larkpost::run
