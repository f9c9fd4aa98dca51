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
  /// The kinds of failure some caller acts on; every other failure is
  /// kOther. The run's exit status tells transient failures (kTimedOut,
  /// kTransient) from the others, which need a person.
  enum class Kind {
    kOther,
    kTimedOut,       // a wait for a peer outlasted its bound
    kTransient,      // a failure that may pass by itself: a name server that could not
                     // answer, a connection refused, reset or closed, a 4xx reply, a lock
                     // another run holds
    kWrongProtocol,  // the peer answered in another protocol than the one spoken
    kStopped,        // a stop signal (SIGTERM, SIGINT, SIGHUP) ended a wait or a write
  };

  /// Success.
  Status() = default;
  static Status OK() { return Status(); }
  /// A failure whose whole text is `message` (which may be empty).
  static Status Error(std::string message, Kind kind = Kind::kOther) {
    return Status(std::move(message), kind);
  }

  bool ok() const { return !failed_; }
  /// The failure's text; empty on success.
  const std::string& message() const { return message_; }
  /// kOther on success.
  Kind kind() const { return kind_; }
  bool timed_out() const { return kind_ == Kind::kTimedOut; }
  bool stopped() const { return kind_ == Kind::kStopped; }
  /// True for a failure that may pass by itself when tried again later:
  /// kTimedOut and kTransient; also kStopped, whose work a later run does.
  bool transient() const {
    return kind_ == Kind::kTimedOut || kind_ == Kind::kTransient || kind_ == Kind::kStopped;
  }

  /// A failure of the same kind reading "context: message()".
  /// REQUIRES: !ok().
  Status Wrap(std::string_view context) const;

 private:
  Status(std::string message, Kind kind)
      : failed_(true), kind_(kind), message_(std::move(message)) {}

  bool failed_ = false;
  Kind kind_ = Kind::kOther;
  std::string message_;
};

/// The failure "context: <system text for err>", as in
/// ErrnoError("open /tmp/x", ENOENT) -> "open /tmp/x: No such file or directory".
Status ErrnoError(std::string_view context, int err,
                  Status::Kind kind = Status::Kind::kOther);

}  // namespace larkpost::base
