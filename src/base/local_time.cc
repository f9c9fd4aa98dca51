/*
 * Turns a clock instant into broken-down local time and formats it as RFC 3339 or RFC 5322 text.
 * ToLocal fills LocalTime through localtime_r, so the process TZ decides the fields and the
 * offset. Both formatters read only that struct, and they take day and month names from fixed
 * English tables rather than the locale.
 */
#include "base/local_time.h"

#include <cstdlib>

#include <fmt/format.h>

namespace larkpost::base {
namespace {

// Indexed by tm_wday, where 0 is Sunday, as in std::tm.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

TimePoint SystemClock() { return std::chrono::system_clock::now(); }

LocalTime ToLocal(TimePoint t) {
  LocalTime out;
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  localtime_r(&secs, &out.tm);
  // tm_gmtoff is seconds east of UTC, so one hour east gives 3600.
  out.offset_seconds = out.tm.tm_gmtoff;
  return out;
}

std::string FormatRFC3339(const LocalTime& t) {
  std::string date = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", t.tm.tm_year + 1900,
                                 t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min,
                                 t.tm.tm_sec);
  if (t.offset_seconds == 0) return date + "Z";
  // The sign is printed apart from the absolute value: -34200 gives 570 minutes and prints
  // "-09:30", with no minus on the minutes.
  long minutes = std::labs(t.offset_seconds) / 60;
  return fmt::format("{}{}{:02d}:{:02d}", date, t.offset_seconds < 0 ? '-' : '+', minutes / 60,
                     minutes % 60);
}

std::string FormatRFC5322(const LocalTime& t) {
  // RFC 5322 has no Z form, so offset 0 prints "+0000", and -34200 prints "-0930".
  long minutes = std::labs(t.offset_seconds) / 60;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}",
                     kDays[t.tm.tm_wday % 7], t.tm.tm_mday, kMonths[t.tm.tm_mon % 12],
                     t.tm.tm_year + 1900, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec,
                     t.offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

}  // namespace larkpost::base
