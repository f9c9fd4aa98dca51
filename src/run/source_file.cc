// Opening and reading one matched file of the source folder, and telling
// whether it changed while it was read.
#include "run/source_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/regular_file.h"

namespace larkpost::run {

bool sameFileState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool sameFileContent(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

base::Result<sourceFile> sourceFile::Open(int folder_fd, const std::string& name,
                                          std::string shown) {
  base::Result<base::RegularFile> file =
      base::OpenRegularFile(folder_fd, name, base::FolderText::kNotRegular);
  if (!file.ok()) return file.error();
  // The entry as post-processing will meet it; a failure here (the entry
  // went) is seen there again.
  struct stat entry {};
  (void)::fstatat(folder_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW);

  // Only a hint; the file is read once from start to end.
  (void)::posix_fadvise(file->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return sourceFile(std::move(shown), std::move(file->fd), file->st, entry);
}

base::Result<size_t> sourceFile::Read(std::span<char> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    ssize_t n = ::read(fd_.get(), buf.data() + filled, buf.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError(fmt::format("read {}", shown_), errno);
    }
    if (n == 0) {
      if (!reached_end_) {
        reached_end_ = true;
        end_stat_failed_ = ::fstat(fd_.get(), &at_end_) != 0;
      }
      break;
    }
    filled += static_cast<size_t>(n);
  }
  bytes_read_ += filled;
  return filled;
}

bool sourceFile::ReadWhole() const {
  return reached_end_ && !end_stat_failed_ && sameFileState(opened_, at_end_) &&
         bytes_read_ == static_cast<uint64_t>(opened_.st_size);
}

bool sourceFile::ChangedWhileRead() const {
  if (bytes_read_ == 0 && !reached_end_) return false;
  struct stat now;
  return ::fstat(fd_.get(), &now) != 0 || !sameFileState(now, opened_);
}

base::Status sourceFile::Close() { return fd_.Close(shown_); }

}  // namespace larkpost::run
