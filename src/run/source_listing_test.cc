// The age check on the extremes of a file's time: a modification time may be
// any 64-bit number of seconds (tmpfs keeps INT64_MIN and INT64_MAX), and the
// test build's UndefinedBehaviorSanitizer stops on any overflow.

#include "run/source_listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace larkpost::run {
namespace {

TEST(TooYoung, JudgesEveryDateWithoutOverflow) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kNow = 1'800'000'000;  // the run's start, in 2027
  struct Row {
    const char* name;
    int64_t modified;
    uint32_t min_age;
    bool want;
  };
  const Row rows[] = {
      {"the earliest date", kMin, 300, false},
      {"the earliest date, no minimum age", kMin, 0, false},
      {"just after the earliest date", kMin + 1, 366 * 24 * 3600, false},
      {"the latest date", kMax, 300, true},
      {"the latest date, no minimum age", kMax, 0, true},
      {"before the epoch", -1, 300, false},
      {"exactly old enough", kNow - 300, 300, false},
      {"a second too young", kNow - 299, 300, true},
      {"now, no minimum age", kNow, 0, false},
      {"a second in the future, no minimum age", kNow + 1, 0, true},
  };
  const auto started = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    struct timespec modified {};
    modified.tv_sec = static_cast<time_t>(row.modified);
    EXPECT_EQ(tooYoung(modified, row.min_age, started), row.want);
  }
}

}  // namespace
}  // namespace larkpost::run
