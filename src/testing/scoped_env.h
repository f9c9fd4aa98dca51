// Scoped changes to the process environment for tests: the time zone, the
// file-creation mask, and the privilege to ignore permission bits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace larkpost::testing {

/// Sets TZ (and tzset) for its lifetime.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

/// Sets the file-creation mask for its lifetime.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

/// Makes permission bits bind the calling thread for its lifetime, as they
/// bind an ordinary user: a test running as root drops the capabilities
/// that override them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER)
/// from the thread's effective set and takes them back at the end. Without
/// those capabilities it changes nothing.
class ScopedPermissionsBind {
 public:
  ScopedPermissionsBind();
  ~ScopedPermissionsBind();
  ScopedPermissionsBind(const ScopedPermissionsBind&) = delete;
  ScopedPermissionsBind& operator=(const ScopedPermissionsBind&) = delete;

  /// False when the capabilities could not be dropped.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  bool changed_ = false;
  uint32_t old_effective_ = 0;
};

}  // namespace larkpost::testing
