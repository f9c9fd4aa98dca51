// The streaming base64 line encoder for attachments, with its pair table.

#include "mime/base64_lines.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace larkpost::mime {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit value as its two base64 characters, so one lookup yields two
// output bytes: a 3-byte group takes two lookups.
using Pair = std::array<char, 2>;
constexpr std::array<Pair, 4096> MakePairs() {
  std::array<Pair, 4096> pairs{};
  for (size_t v = 0; v < pairs.size(); ++v) pairs[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return pairs;
}
constexpr auto kPairs = MakePairs();

inline void PutPair(char* out, uint64_t v) { std::memcpy(out, kPairs[v & 0xFFF].data(), 2); }

inline uint64_t LoadBigEndian64(const unsigned char* in) {
  uint64_t v;
  std::memcpy(&v, in, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// 57 input bytes -> 76 characters. Six bytes per step from one 8-byte load;
// the last load reads bytes 48 to 55, so nothing past the 57 bytes is read.
inline void EncodeLine(const unsigned char* in, char* out) {
  for (int step = 0; step < 9; ++step, in += 6, out += 8) {
    uint64_t v = LoadBigEndian64(in);
    PutPair(out, v >> 52);
    PutPair(out + 2, v >> 40);
    PutPair(out + 4, v >> 28);
    PutPair(out + 6, v >> 16);
  }
  uint64_t v = uint64_t{in[0]} << 16 | uint64_t{in[1]} << 8 | in[2];
  PutPair(out, v >> 12);
  PutPair(out + 2, v);
}

// Fewer than 57 bytes -> one padded line of 4 to 76 characters. Returns the
// end of the output.
char* EncodeTail(const unsigned char* in, size_t len, char* out) {
  size_t i = 0;
  for (; i + 3 <= len; i += 3, out += 4) {
    uint64_t v = uint64_t{in[i]} << 16 | uint64_t{in[i + 1]} << 8 | in[i + 2];
    PutPair(out, v >> 12);
    PutPair(out + 2, v);
  }
  size_t rest = len - i;
  if (rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16 | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
  return out;
}

}  // namespace

char* Base64LineWriter::Reserve(size_t size) {
  if (size > out_capacity_) {
    out_ = std::make_unique_for_overwrite<char[]>(size);
    out_capacity_ = size;
  }
  return out_.get();
}

base::Status Base64LineWriter::Write(std::string_view data) {
  size_t lines = (carry_len_ + data.size()) / kBase64LineInput;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t len = data.size();
  if (lines == 0) {
    if (len > 0) std::memcpy(carry_ + carry_len_, in, len);
    carry_len_ += len;
    return base::Status::OK();
  }

  char* const begin = Reserve(lines * (kBase64LineLength + 2));
  char* out = begin;
  auto put_line = [&](const unsigned char* line) {
    if (started_) {
      *out++ = '\r';
      *out++ = '\n';
    }
    started_ = true;
    EncodeLine(line, out);
    out += kBase64LineLength;
  };
  if (carry_len_ > 0) {
    size_t fill = kBase64LineInput - carry_len_;
    std::memcpy(carry_ + carry_len_, in, fill);
    put_line(carry_);
    in += fill;
    len -= fill;
    carry_len_ = 0;
  }
  for (; len >= kBase64LineInput; in += kBase64LineInput, len -= kBase64LineInput) put_line(in);
  if (len > 0) std::memcpy(carry_, in, len);
  carry_len_ = len;
  return sink_.Write(std::string_view(begin, static_cast<size_t>(out - begin)));
}

base::Status Base64LineWriter::Close() {
  if (carry_len_ == 0) return base::Status::OK();
  char line[2 + kBase64LineLength];
  char* out = line;
  if (started_) {
    *out++ = '\r';
    *out++ = '\n';
  }
  out = EncodeTail(carry_, carry_len_, out);
  carry_len_ = 0;
  started_ = true;
  return sink_.Write(std::string_view(line, static_cast<size_t>(out - line)));
}

std::string EncodeBase64Lines(std::string_view data) {
  struct Collect final : base::Writer {
    base::Status Write(std::string_view d) override {
      text.append(d);
      return base::Status::OK();
    }
    std::string text;
  } collect;
  Base64LineWriter writer(collect);
  // Writing to a string cannot fail.
  (void)writer.Write(data);
  (void)writer.Close();
  return std::move(collect.text);
}

}  // namespace larkpost::mime
