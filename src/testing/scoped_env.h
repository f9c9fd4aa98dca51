// Scoped changes to the process environment for tests: the time zone and the
// file-creation mask.
#pragma once

#include <sys/types.h>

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

}  // namespace larkpost::testing
