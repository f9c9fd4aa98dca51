// Reading the SMTP password from a file of its own.

#include "config/password_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/regular_file.h"

namespace larkpost::config {

base::Result<PasswordFileContent> ReadPasswordFile(const std::string& path,
                                                   std::string_view holds) {
  base::Result<base::RegularFile> file = base::OpenRegularFile(AT_FDCWD, path);
  if (!file.ok()) return file.error();
  const int fd = file->fd.get();

  PasswordFileContent content;
  content.mode = file->st.st_mode & 07777;
  std::string& text = content.password;
  // One byte more than allowed tells a file that is too large.
  text.resize(kMaxPasswordFileSize + 1);
  size_t filled = 0;
  while (filled < text.size()) {
    ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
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
  if (text.empty()) return base::Status::Error(fmt::format("the file holds no {}", holds));
  return content;
}

}  // namespace larkpost::config
