// ScopedTZ: a fixed local time zone for the length of one test.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <string>

namespace larkpost::testing {

/// Sets TZ (for example "UTC0", or "XXX-1" for +01:00) and calls tzset();
/// restores the previous zone when destroyed.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace larkpost::testing
