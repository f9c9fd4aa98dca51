// Clock and local-time formatting with fixed English names.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>

namespace larkpost::base {

using TimePoint = std::chrono::system_clock::time_point;
/// The source of the current time. Production passes SystemClock; tests pass
/// a fixed instant.
using Clock = std::function<TimePoint()>;
TimePoint SystemClock();

/// A broken-down local time (localtime_r, so TZ applies) with its offset
/// from UTC in seconds, east positive.
struct LocalTime {
  std::tm tm{};
  long offset_seconds = 0;
};
LocalTime ToLocal(TimePoint t);

/// RFC 3339 to whole seconds: 2020-01-27T12:23:15+01:00, or ...Z at offset 0.
std::string FormatRFC3339(const LocalTime& t);
/// RFC 5322 date-time: Tue, 28 Jan 2020 09:05:03 +0100.
std::string FormatRFC5322(const LocalTime& t);

}  // namespace larkpost::base
