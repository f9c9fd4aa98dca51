// Logger: the one levelled logger of the process, and NewLogger.
//
// Single-threaded: no locking. Each line is formatted whole and handed to the
// writer in one Write call, so it is never split and never buffered here.
#pragma once

#include <memory>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/local_time.h"
#include "base/quoted.h"
#include "base/status.h"
#include "base/writer.h"
#include "log/level.h"

namespace larkpost::log {

namespace detail {

/// A text argument of a log line. It is written through
/// base::EscapeControls, so whatever it holds (a server's reply, a file
/// name) the line stays one line and carries no control character to a
/// terminal; a name quoted before passes unchanged.
struct EscapedText {
  std::string_view text;
};

/// Each text argument as an EscapedText; every other argument as it is.
template <typename T>
decltype(auto) Escaping(const T& arg) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return EscapedText{arg};
  } else {
    return (arg);
  }
}

}  // namespace detail

/// Ends the process at once with `status`, running no destructors or exit
/// handlers. Lines are never buffered, so no log output is lost.
[[noreturn]] void ExitNow(int status);

/// Told the level of each line just before the logger hands the line to its
/// writer, so that a writer further down (behind a fan-out that passes bytes
/// only) can treat lines by level. Lines below the minimum are not announced.
class LevelListener {
 public:
  virtual ~LevelListener() = default;
  virtual void NextLine(const Level& lv) = 0;
};

/// Writes lines "[<RFC 3339 local time>][<level name>] <message>\n".
/// Formats are {fmt} format strings checked at compile time; user text always
/// goes in as an argument. The format's own text is written as it is; every
/// text argument has its control characters escaped (detail::EscapedText).
class Logger {
 public:
  virtual ~Logger() = default;

  template <typename... Args>
  base::Status Debugf(fmt::format_string<Args...> format, Args&&... args) {
    return Logv(kDebug, format, fmt::make_format_args(detail::Escaping(args)...));
  }
  template <typename... Args>
  base::Status Infof(fmt::format_string<Args...> format, Args&&... args) {
    return Logv(kInfo, format, fmt::make_format_args(detail::Escaping(args)...));
  }
  template <typename... Args>
  base::Status Warningf(fmt::format_string<Args...> format, Args&&... args) {
    return Logv(kWarning, format, fmt::make_format_args(detail::Escaping(args)...));
  }
  template <typename... Args>
  base::Status Errorf(fmt::format_string<Args...> format, Args&&... args) {
    return Logv(kError, format, fmt::make_format_args(detail::Escaping(args)...));
  }
  /// Logs at error level, then ends the process at once with status 1,
  /// whatever the write gave. Nothing else runs afterwards.
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    (void)Logv(kError, format, fmt::make_format_args(detail::Escaping(args)...));
    ExitNow(1);
  }
  /// Logs at `lv` when the minimum level includes it. Returns the writer's
  /// failure, or OK (also when the line is dropped).
  template <typename... Args>
  base::Status Logf(const Level& lv, fmt::format_string<Args...> format, Args&&... args) {
    return Logv(lv, format, fmt::make_format_args(detail::Escaping(args)...));
  }

  /// Writes one line with `args` as given: texts in them are not escaped.
  virtual base::Status Logv(const Level& lv, fmt::string_view format, fmt::format_args args) = 0;
  /// Every later line is tested against `lv`.
  /// REQUIRES: `lv` outlives the logger or the next SetMinLevel.
  virtual void SetMinLevel(const Level& lv) = 0;
  /// Every later line goes to `writer`, which the logger does not own.
  /// REQUIRES: `writer` outlives the logger or the next SetWriter.
  virtual void SetWriter(base::Writer* writer) = 0;
  /// Every later line is announced to `listener` (none when nullptr), which
  /// the logger does not own, right before it is written.
  /// REQUIRES: `listener` outlives the logger or the next SetLevelListener.
  virtual void SetLevelListener(LevelListener* listener) = 0;
};

/// Makes a logger writing to `writer` (not owned) and dropping lines below
/// `minlevel`. `clock` gives the time stamped on each line.
std::unique_ptr<Logger> NewLogger(base::Writer* writer, const Level& minlevel,
                                  base::Clock clock = base::SystemClock);

}  // namespace larkpost::log

template <>
struct fmt::formatter<larkpost::log::detail::EscapedText> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(const larkpost::log::detail::EscapedText& arg, FormatContext& ctx) const {
    return fmt::formatter<fmt::string_view>::format(larkpost::base::EscapeControls(arg.text), ctx);
  }
};
