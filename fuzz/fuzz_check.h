// FUZZ_CHECK: the assertion of the fuzz targets. A failed check prints what
// broke and aborts, which libFuzzer reports as a crash and saves the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace larkpost::fuzz {

[[noreturn]] inline void CheckFailed(const char* file, int line, const char* condition,
                                     std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

}  // namespace larkpost::fuzz

/// Aborts with `detail` (anything convertible to std::string_view) unless
/// `condition` holds.
#define FUZZ_CHECK(condition, detail)                                                        \
  do {                                                                                       \
    if (!(condition)) ::larkpost::fuzz::CheckFailed(__FILE__, __LINE__, #condition, detail); \
  } while (false)
