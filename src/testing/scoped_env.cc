/*
 * Each class saves some process or thread state in its constructor, changes it, and puts it back
 * in its destructor. The state covered is the TZ variable, the umask, and the effective
 * capabilities that let a thread bypass file permission bits.
 */
#include "testing/scoped_env.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace larkpost::testing {

ScopedTz::ScopedTz(const char* tz) {
  // The value is copied because setenv may invalidate getenv's pointer; an empty old_ means TZ was
  // unset, so the destructor unsets it.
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

namespace {

// All three capability numbers are below 32, so they sit in the low word, data[0].
constexpr uint32_t kOverrides =
    (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

// capget/capset act on the calling thread alone, which is what a test wants.
bool getCaps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}
bool setCaps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

ScopedPermissionsBind::ScopedPermissionsBind() {
  __user_cap_data_struct data[2] = {};
  if (!getCaps(data)) return;
  old_effective_ = data[0].effective;
  if ((old_effective_ & kOverrides) == 0) {
    ok_ = true;
    return;
  }
  // Only the effective set is cleared; the permitted set keeps these capabilities, which lets the
  // destructor raise them again.
  data[0].effective &= ~kOverrides;
  ok_ = changed_ = setCaps(data);
}

ScopedPermissionsBind::~ScopedPermissionsBind() {
  if (!changed_) return;
  __user_cap_data_struct data[2] = {};
  if (!getCaps(data)) return;
  data[0].effective = old_effective_;
  (void)setCaps(data);
}

}  // namespace larkpost::testing
