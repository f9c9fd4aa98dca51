#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace larkpost::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close(std::string_view name) {
  int fd = release();
  if (fd < 0) return Status::OK();
  // On Linux the descriptor is released even when close(2) fails; never retry.
  if (::close(fd) != 0) return ErrnoError(fmt::format("close {}", name), errno);
  return Status::OK();
}

}  // namespace larkpost::base
