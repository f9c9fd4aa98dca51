// ByteSource and ByteIterator: a file read for the JSON parser one byte at a
// time, no further than the parser asks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "config/json_parse_error.h"

namespace larkpost::config {

/// The bytes of a stream, handed out only when asked for, so that nothing
/// after the last byte the parser needed is consumed from the stream.
/// Remembers enough about line ends to turn the parser's byte offsets into
/// lines and columns. Does not own the stream.
class ByteSource {
 public:
  explicit ByteSource(std::FILE* file) : file_(file) {}

  /// The next byte (0 to 255), or EOF at the end or after a read error. Not
  /// consumed: it is read from the stream once and kept.
  int Peek();
  /// Consumes the byte Peek() returns; nothing at the end.
  void Advance();

  /// The errno of the first failed read, or 0.
  int read_errno() const { return read_errno_; }

  /// Line and column of the byte at `offset` (from 0), counting a line feed
  /// as the end of its line.
  /// REQUIRES: offset + 2 >= bytes consumed, and no line feed among the
  /// consumed bytes from `offset` on but in the last two (the parser reports
  /// places at most one byte behind what it read, apart from tokens, which
  /// hold no line feed).
  SourcePosition Locate(int64_t offset) const;

 private:
  std::FILE* file_;
  int next_ = EOF;
  bool loaded_ = false;
  int read_errno_ = 0;
  int64_t consumed_ = 0;
  int64_t newlines_ = 0;
  std::array<int64_t, 3> recent_newlines_ = {-1, -1, -1};  // offsets, newest first
};

/// An input iterator over a ByteSource, in the form nlohmann's iterator
/// input adapter takes. A default-constructed one is the end, which every
/// iterator equals once its source is exhausted.
class ByteIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  ByteIterator() = default;
  /// REQUIRES: `source` outlives the iterator and its copies.
  explicit ByteIterator(ByteSource* source) : source_(source) {}

  char operator*() const { return static_cast<char>(source_->Peek()); }
  ByteIterator& operator++() {
    source_->Advance();
    return *this;
  }
  ByteIterator operator++(int) {
    ByteIterator before = *this;
    source_->Advance();
    return before;
  }
  bool operator==(const ByteIterator& other) const { return AtEnd() == other.AtEnd(); }

 private:
  bool AtEnd() const { return source_ == nullptr || source_->Peek() == EOF; }

  ByteSource* source_ = nullptr;
};

}  // namespace larkpost::config
