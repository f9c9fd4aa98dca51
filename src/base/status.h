// Status: the outcome of an operation that can fail, carrying one text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace larkpost::base {

/// Success, or a failure with the message a user reads. Copyable and cheap on
/// success. Context is added by the layer that knows it, once:
/// "context: cause".
class [[nodiscard]] Status {
 public:
  /// Success.
  Status() = default;
  static Status OK() { return Status(); }
  /// A failure whose whole text is `message` (which may be empty).
  static Status Error(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !failed_; }
  /// The failure's text; empty on success.
  const std::string& message() const { return message_; }

  /// A failure reading "context: message()".
  /// REQUIRES: !ok().
  Status Wrap(std::string_view context) const;

 private:
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}

  bool failed_ = false;
  std::string message_;
};

/// The failure "context: <system text for err>", as in
/// ErrnoError("open /tmp/x", ENOENT) -> "open /tmp/x: No such file or directory".
Status ErrnoError(std::string_view context, int err);

}  // namespace larkpost::base
