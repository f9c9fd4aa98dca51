// UniqueFd: sole owner of a POSIX file descriptor.
#pragma once

#include <string>

#include "base/status.h"

namespace larkpost::base {

/// Closes its descriptor when destroyed. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Gives up ownership and returns the descriptor.
  int release();
  /// Closes the held descriptor (ignoring failure) and holds `fd` instead.
  void reset(int fd = -1);
  /// Closes the held descriptor and reports a failure of close(2) as
  /// "close <name>: <reason>". Holds nothing afterwards.
  Status Close(std::string_view name);

 private:
  int fd_ = -1;
};

}  // namespace larkpost::base
