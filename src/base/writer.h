// Writer: a byte sink, and FdWriter, the sink over a file descriptor.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace larkpost::base {

/// A byte sink. Write hands over all of `data` or fails; a failure means an
/// unknown prefix of `data` may have been written.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

/// Writes straight to a descriptor it does not own, with no buffering: when
/// Write returns, the bytes are with the operating system. Partial writes and
/// EINTR are retried. Failures read "write <name>: <reason>".
class FdWriter final : public Writer {
 public:
  /// `name` is used in error texts only.
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status Write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace larkpost::base
