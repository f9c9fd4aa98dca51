// The layout the encoder targets share: a control byte, piece sizes, then
// the data, so the fuzzer picks both the bytes and how they are cut into
// Write calls.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/writer.h"

namespace larkpost::fuzz {

/// Input layout:
///   byte 0:   bits 0-3: the number k of piece-size bytes that follow;
///             bits 4-6: r; r = 6 writes the data 16 times over, r = 7 1024
///             times (at most 96 KiB in all, past the encoders' 64 KiB
///             buffers); other values write it once, which keeps most runs
///             fast;
///             bit 7: the sink fails once it has taken `fail_after` bytes,
///             given by the two bytes after the piece sizes (big-endian).
///   bytes 1..k: piece sizes, used in turn; 0 stands for 5000 (more than the
///             encoders' internal slices), k = 0 writes everything at once.
///   the rest: the data.
struct PiecedInput {
  std::string data;  // the data, repeated
  std::vector<size_t> sizes;
  bool sink_fails = false;
  size_t fail_after = 0;

  /// The data cut into pieces by `sizes`, in order.
  std::vector<std::string_view> Pieces() const {
    std::vector<std::string_view> pieces;
    std::string_view rest = data;
    for (size_t i = 0; !rest.empty(); ++i) {
      size_t n = sizes.empty() ? rest.size() : sizes[i % sizes.size()];
      n = std::min(n, rest.size());
      pieces.push_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    return pieces;
  }
};

inline PiecedInput ParsePieced(const uint8_t* bytes, size_t size) {
  PiecedInput in;
  if (size == 0) return in;
  const uint8_t control = bytes[0];
  size_t pos = 1;
  const size_t k = control & 0x0F;
  for (size_t i = 0; i < k && pos < size; ++i, ++pos) {
    in.sizes.push_back(bytes[pos] == 0 ? 5000 : bytes[pos]);
  }
  if (control & 0x80) {
    in.sink_fails = true;
    for (int i = 0; i < 2 && pos < size; ++i, ++pos)
      in.fail_after = in.fail_after << 8 | bytes[pos];
  }
  std::string_view data(reinterpret_cast<const char*>(bytes) + pos, size - pos);
  const int r = (control >> 4) & 0x07;
  size_t repeat = r == 7 ? 1024 : r == 6 ? 16 : 1;
  constexpr size_t kMaxTotal = 96 << 10;
  if (!data.empty()) repeat = std::max<size_t>(1, std::min(repeat, kMaxTotal / data.size()));
  in.data.reserve(data.size() * repeat);
  for (size_t i = 0; i < repeat; ++i) in.data.append(data);
  return in;
}

/// Keeps what it is given; once `limit` bytes would be exceeded (when
/// `fails`), every Write fails and keeps nothing.
class LimitedSink final : public base::Writer {
 public:
  LimitedSink(bool fails, size_t limit) : fails_(fails), limit_(limit) {}

  base::Status Write(std::string_view d) override {
    ++writes;
    if (failed) ++writes_after_failure;
    if (failed || (fails_ && text.size() + d.size() > limit_)) {
      failed = true;
      return base::Status::Error("sink failed");
    }
    text.append(d);
    return base::Status::OK();
  }

  std::string text;
  int writes = 0;
  bool failed = false;  // some Write failed
  int writes_after_failure = 0;

 private:
  bool fails_;
  size_t limit_;
};

}  // namespace larkpost::fuzz
