/*
 * Hands a whole buffer to a descriptor with write(2), looping over short writes and EINTR until
 * every byte is taken or an error stops it.
 */
#include "base/writer.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace larkpost::base {

Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(fmt::format("write {}", name_), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

}  // namespace larkpost::base
