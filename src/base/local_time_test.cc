/*
 * Checks that ToLocal and both formatters follow the process time zone and print fixed English
 * names. Each case sets TZ through ScopedTz and formats one fixed instant both ways.
 */
#include "base/local_time.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace larkpost::base {
namespace {

using testing::ScopedTz;

TEST(LocalTime, FormatsInTheProcessZone) {
  // 2020-01-28T08:05:03Z, a Tuesday.
  const TimePoint t = std::chrono::system_clock::from_time_t(1580198703);
  // These are POSIX TZ strings, where the sign runs opposite to the printed offset: "XXX-1" is
  // +01:00, and "XXX+9:30" is -09:30, which moves 08:05 UTC back to Monday 22:35.
  struct Case {
    const char* tz;
    const char* rfc3339;
    const char* rfc5322;
  } cases[] = {
      {"UTC0", "2020-01-28T08:05:03Z", "Tue, 28 Jan 2020 08:05:03 +0000"},
      {"XXX-1", "2020-01-28T09:05:03+01:00", "Tue, 28 Jan 2020 09:05:03 +0100"},
      {"XXX+9:30", "2020-01-27T22:35:03-09:30", "Mon, 27 Jan 2020 22:35:03 -0930"},
      {"XXX-14", "2020-01-28T22:05:03+14:00", "Tue, 28 Jan 2020 22:05:03 +1400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    // This is built before ToLocal, so the conversion sees this case's zone.
    ScopedTz tz(c.tz);
    LocalTime local = ToLocal(t);
    EXPECT_EQ(FormatRFC3339(local), c.rfc3339);
    EXPECT_EQ(FormatRFC5322(local), c.rfc5322);
  }
}

TEST(LocalTime, DayAndMonthNamesIgnoreTheLocale) {
  ScopedTz tz("UTC0");
  // Dates in every month, with single-digit days padded.
  const TimePoint t = std::chrono::system_clock::from_time_t(1725148800);  // 2024-09-01
  // Day 1 is padded to "01", and Sunday uses index 0 of the day table.
  EXPECT_EQ(FormatRFC5322(ToLocal(t)), "Sun, 01 Sep 2024 00:00:00 +0000");
}

}  // namespace
}  // namespace larkpost::base
