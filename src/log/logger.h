// Logger: the one levelled logger of the process, and NewLogger.
//
// Single-threaded: no locking. Each line is formatted whole and handed to the
// writer in one Write call, so it is never split and never buffered here.
#pragma once

#include <memory>

#include <fmt/format.h>

#include "base/local_time.h"
#include "base/status.h"
#include "base/writer.h"
#include "log/level.h"

namespace larkpost::log {

/// Ends the process at once with `status`, running no destructors or exit
/// handlers. Lines are never buffered, so no log output is lost.
[[noreturn]] void ExitNow(int status);

/// Writes lines "[<RFC 3339 local time>][<level name>] <message>\n".
/// Formats are {fmt} format strings checked at compile time; user text always
/// goes in as an argument.
class Logger {
 public:
  virtual ~Logger() = default;

  template <typename... Args>
  base::Status Debugf(fmt::format_string<Args...> format, Args&&... args) {
    return Logv(kDebug, format, fmt::make_format_args(args...));
  }
  template <typename... Args>
  base::Status Infof(fmt::format_string<Args...> format, Args&&... args) {
    return Logv(kInfo, format, fmt::make_format_args(args...));
  }
  template <typename... Args>
  base::Status Warningf(fmt::format_string<Args...> format, Args&&... args) {
    return Logv(kWarning, format, fmt::make_format_args(args...));
  }
  template <typename... Args>
  base::Status Errorf(fmt::format_string<Args...> format, Args&&... args) {
    return Logv(kError, format, fmt::make_format_args(args...));
  }
  /// Logs at error level, then ends the process at once with status 1,
  /// whatever the write gave. Nothing else runs afterwards.
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    (void)Logv(kError, format, fmt::make_format_args(args...));
    ExitNow(1);
  }
  /// Logs at `lv` when the minimum level includes it. Returns the writer's
  /// failure, or OK (also when the line is dropped).
  template <typename... Args>
  base::Status Logf(const Level& lv, fmt::format_string<Args...> format, Args&&... args) {
    return Logv(lv, format, fmt::make_format_args(args...));
  }

  virtual base::Status Logv(const Level& lv, fmt::string_view format, fmt::format_args args) = 0;
  /// Every later line is tested against `lv`.
  /// REQUIRES: `lv` outlives the logger or the next SetMinLevel.
  virtual void SetMinLevel(const Level& lv) = 0;
  /// Every later line goes to `writer`, which the logger does not own.
  /// REQUIRES: `writer` outlives the logger or the next SetWriter.
  virtual void SetWriter(base::Writer* writer) = 0;
};

/// Makes a logger writing to `writer` (not owned) and dropping lines below
/// `minlevel`. `clock` gives the time stamped on each line.
std::unique_ptr<Logger> NewLogger(base::Writer* writer, const Level& minlevel,
                                  base::Clock clock = base::SystemClock);

}  // namespace larkpost::log
