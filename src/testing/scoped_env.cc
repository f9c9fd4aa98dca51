#include "testing/scoped_env.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

namespace larkpost::testing {

ScopedTz::ScopedTz(const char* tz) {
  if (const char* old = getenv("TZ")) old_ = old;
  setenv("TZ", tz, 1);
  tzset();
}

ScopedTz::~ScopedTz() {
  if (old_) {
    setenv("TZ", old_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(old_); }

}  // namespace larkpost::testing
