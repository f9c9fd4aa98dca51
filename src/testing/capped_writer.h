// CappedWriter: a sink that breaks after a given number of bytes, for tests.
#pragma once

#include <string>

#include "base/writer.h"

namespace larkpost::testing {

/// Keeps writes while their total stays within `limit` bytes. The write that
/// would pass the limit, and every write after it, fails with
/// "connection lost" and keeps nothing.
class CappedWriter final : public base::Writer {
 public:
  explicit CappedWriter(size_t limit) : limit_(limit) {}
  base::Status Write(std::string_view d) override {
    if (broken_ || data.size() + d.size() > limit_) {
      if (broken_) ++writes_after_failure;
      broken_ = true;
      return base::Status::Error("connection lost");
    }
    data.append(d);
    return base::Status::OK();
  }
  std::string data;
  /// Writes attempted after the first failing one.
  int writes_after_failure = 0;

 private:
  size_t limit_;
  bool broken_ = false;
};

}  // namespace larkpost::testing
