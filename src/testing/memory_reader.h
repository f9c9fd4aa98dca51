// MemoryReader: an attachment file held in memory, for tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/reader.h"

namespace larkpost::testing {

/// Serves `content` under `name`. Reads can be made short, and made to fail
/// once a given number of bytes has been delivered.
class MemoryReader final : public base::NamedReader {
 public:
  MemoryReader(std::string name, std::string content)
      : name_(std::move(name)), content_(std::move(content)) {}

  /// Every later Read returns at most `max` bytes.
  MemoryReader& ReadsOf(size_t max) {
    max_read_ = max;
    return *this;
  }
  /// A Read made once `offset` bytes were delivered fails with `message`.
  MemoryReader& FailAt(size_t offset, std::string message) {
    fail_at_ = offset;
    failure_ = std::move(message);
    return *this;
  }

  std::string Name() const override { return name_; }
  base::Result<size_t> Read(std::span<char> buf) override {
    ++reads;
    if (failure_ && pos_ >= fail_at_) return base::Status::Error(*failure_);
    size_t limit = failure_ ? fail_at_ : content_.size();
    size_t n = std::min({buf.size(), max_read_, limit - pos_});
    std::memcpy(buf.data(), content_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  /// The whole content's size, as a file's at open; a failure set by
  /// FailAt does not change it.
  uint64_t Size() const override { return content_.size(); }

  int reads = 0;

 private:
  std::string name_;
  std::string content_;
  size_t pos_ = 0;
  size_t max_read_ = std::numeric_limits<size_t>::max();
  size_t fail_at_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace larkpost::testing
