// Opening and reading one matched file of the source folder, and telling
// whether it changed while it was read.
#include "run/source_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/regular_file.h"
#include "run/joined_path.h"

namespace larkpost::run {

struct stat fileState::toStat() const {
  struct stat st {};
  st.st_dev = st_dev;
  st.st_ino = st_ino;
  st.st_size = st_size;
  st.st_mtim = st_mtim;
  st.st_ctim = st_ctim;
  st.st_mode = st_mode;
  st.st_nlink = st_nlink;
  return st;
}

bool sameFileState(const fileState& a, const fileState& b) {
  return sameFileContent(a, b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool sameFileContent(const fileState& a, const fileState& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

base::Result<sourceFile> sourceFile::Open(int folder_fd, const std::string& name,
                                          std::string shown) {
  return open(folder_fd, name.c_str(), nullptr, std::move(shown));
}

base::Result<sourceFile> sourceFile::OpenIn(int folder_fd, const char* name,
                                            const std::string& folder) {
  return open(folder_fd, name, &folder, "");
}

base::Result<sourceFile> sourceFile::open(int folder_fd, const char* name,
                                          const std::string* folder, std::string shown) {
  base::Result<base::RegularFile> file =
      base::OpenRegularFile(folder_fd, name, base::FolderText::kNotRegular);
  if (!file.ok()) return file.error();
  // The entry as post-processing will meet it; a failure here (the entry
  // went) is seen there again.
  struct stat entry {};
  (void)::fstatat(folder_fd, name, &entry, AT_SYMLINK_NOFOLLOW);

  // Only a hint; the file is read once from start to end.
  (void)::posix_fadvise(file->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto own = std::make_unique<owned>();
  own->opened = file->st;
  own->shown = std::move(shown);
  // The owned part stays where it is while the file moves, and its text
  // with it.
  const char* kept_name = folder != nullptr ? name : own->shown.c_str();
  sourceFile opened(kept_name, folder, std::move(own), std::move(file->fd));
  // Mostly the entry is the very file opened; only a link, or an entry
  // replaced in between, needs a state of its own.
  if (!S_ISREG(entry.st_mode) || entry.st_mode != file->st.st_mode ||
      !sameFileState(entry, file->st)) {
    opened.own_->entry = entry;
    opened.own_->other_entry = true;
  }
  return opened;
}

std::string sourceFile::Name() const {
  return folder_ != nullptr ? joinedPath(*folder_, name_) : std::string(name_);
}

void sourceFile::ShareState(const fileState& same) {
  opened_ = &same;
  if (own_ && !own_->other_entry && folder_ != nullptr) own_.reset();
}

base::Result<size_t> sourceFile::Read(std::span<char> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    ssize_t n = ::read(fd_.get(), buf.data() + filled, buf.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError(fmt::format("read {}", Name()), errno);
    }
    if (n == 0) {
      if (!reached_end_) {
        reached_end_ = true;
        // The descriptor is read from its start and nothing else moves its
        // offset: where it stands is how many bytes were read.
        struct stat at_end;
        whole_at_end_ = ::fstat(fd_.get(), &at_end) == 0 && sameFileState(*opened_, at_end) &&
                        ::lseek(fd_.get(), 0, SEEK_CUR) == opened_->st_size;
      }
      break;
    }
    // Bytes after the end was met: the file grew meanwhile.
    if (reached_end_) whole_at_end_ = false;
    filled += static_cast<size_t>(n);
  }
  if (filled > 0) read_from_ = true;
  return filled;
}

bool sourceFile::ReadWhole() const { return reached_end_ && whole_at_end_; }

bool sourceFile::ChangedWhileRead() const {
  if (!read_from_ && !reached_end_) return false;
  struct stat now;
  return ::fstat(fd_.get(), &now) != 0 || !sameFileState(now, *opened_);
}

base::Status sourceFile::Close() { return fd_.Close(Name()); }

}  // namespace larkpost::run
