// Reading the SMTP password from a file of its own.

#include "app/password_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace larkpost::app {

base::Result<PasswordFileContent> ReadPasswordFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a pipe's writer; fstat then
  // refuses anything but a regular file.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoError("", errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoError("", errno);
  if (S_ISDIR(st.st_mode)) return base::ErrnoError("", EISDIR);
  if (!S_ISREG(st.st_mode)) return base::Status::Error("not a regular file");

  PasswordFileContent content;
  content.mode = st.st_mode & 07777;
  std::string& text = content.password;
  // One byte more than allowed tells a file that is too large.
  text.resize(kMaxPasswordFileSize + 1);
  size_t filled = 0;
  while (filled < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("", errno);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled > kMaxPasswordFileSize) {
    return base::Status::Error(
        fmt::format("the file holds more than {} bytes", kMaxPasswordFileSize));
  }
  text.resize(filled);
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  if (text.empty()) return base::Status::Error("the file holds no password");
  return content;
}

}  // namespace larkpost::app
