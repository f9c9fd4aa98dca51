// NamedReader: an open file as the mail client sees an attachment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace larkpost::base {

/// A readable stream that knows the path it was opened with.
class NamedReader {
 public:
  virtual ~NamedReader() = default;
  /// The path the stream was opened with, unchanged. Given by value: a
  /// reader may keep it in parts (a folder shared by many files and its own
  /// name), since a run keeps thousands open at once.
  virtual std::string Name() const = 0;
  /// Reads up to buf.size() bytes from the current position. Returns the count
  /// read, 0 at the end, or the failure.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  /// The bytes the stream held from its start when it was opened: what
  /// reading it to its end gives unless it changes meanwhile. The message
  /// size is computed from it before anything is read.
  virtual uint64_t Size() const = 0;
};

}  // namespace larkpost::base
