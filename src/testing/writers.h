// Writers for tests: one that keeps what it is given, one that fails.
#pragma once

#include <string>

#include "base/writer.h"

namespace larkpost::testing {

/// Appends every write to `data`.
class StringWriter final : public base::Writer {
 public:
  base::Status Write(std::string_view d) override {
    data.append(d);
    ++writes;
    return base::Status::OK();
  }
  std::string data;
  int writes = 0;
};

/// Fails every write with `message` and keeps nothing.
class FailingWriter final : public base::Writer {
 public:
  explicit FailingWriter(std::string message = "write failed") : message_(std::move(message)) {}
  base::Status Write(std::string_view) override {
    ++writes;
    return base::Status::Error(message_);
  }
  int writes = 0;

 private:
  std::string message_;
};

}  // namespace larkpost::testing
