#include "app/source_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace larkpost::app {
namespace {

const char kNotRegular[] = "not a regular file";

}  // namespace

base::Result<sourceFile> sourceFile::Open(std::string path) {
  // Look before opening: opening a device can have effects of its own (a tape
  // rewinds), and a pipe would wait for a writer.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::ErrnoError("", errno);
  if (!S_ISREG(st.st_mode)) return base::Status::Error(kNotRegular);

  // The entry may have been replaced since; O_NONBLOCK keeps a pipe from
  // holding the open, and fstat checks what was actually opened.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoError("", errno);
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoError("", errno);
  if (!S_ISREG(st.st_mode)) return base::Status::Error(kNotRegular);

  // Only a hint; the file is read once from start to end.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return sourceFile(std::move(path), std::move(fd), static_cast<uint64_t>(st.st_size));
}

base::Result<size_t> sourceFile::Read(std::span<char> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    ssize_t n = ::read(fd_.get(), buf.data() + filled, buf.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError(fmt::format("read {}", path_), errno);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  bytes_read_ += filled;
  return filled;
}

base::Result<struct stat> sourceFile::Stat() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return base::ErrnoError("", errno);
  return st;
}

base::Status sourceFile::Close() { return fd_.Close(path_); }

}  // namespace larkpost::app
