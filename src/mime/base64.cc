// Base64 of short texts, both ways (AUTH responses and challenges).

#include "mime/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace larkpost::mime {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  // Every byte outside the alphabet maps to -1, which the decoder takes as illegal; each of the 64
  // letters maps to its sextet value.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

base::Status Illegal(size_t offset) {
  return base::Status::Error(fmt::format("illegal base64 data at input byte {}", offset));
}

}  // namespace

std::string EncodeBase64(std::string_view data) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes give (5+2)/3*4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // With one byte left, "M" gives "TQ==": two characters and two '='. With two bytes left, three
  // characters and one '='.
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

base::Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int count = 0;    // sextets in the current group
  int padding = 0;  // '=' seen in the current group
  // Offset of the first character of the current group, reported when the input ends part-way
  // through it.
  size_t group_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Line ends are skipped anywhere, even inside a group.
    if (c == '\r' || c == '\n') continue;
    if (count == 0 && padding == 0) group_start = i;
    if (c == '=') {
      // Padding may only fill the last one or two places of a group.
      if (count < 2 || count + padding >= 4) return Illegal(i);
      ++padding;
      if (count + padding == 4) {
        // The group is complete: nothing but line ends may follow.
        for (size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') return Illegal(j);
        }
        // Shifts the missing sextets in as zeros so the bytes sit where a full group would have
        // them: for "TQ==", acc holds 12 bits (1232), and after the 12-bit shift acc>>16 is 0x4D,
        // the one byte.
        acc <<= 6 * padding;
        out += static_cast<char>(acc >> 16);
        if (count == 3) out += static_cast<char>((acc >> 8) & 0xFF);
        return out;
      }
      continue;
    }
    // A character after an '=' that has not completed its group, as in "TQ=A", is refused.
    if (padding > 0) return Illegal(i);
    int8_t v = kDecode[static_cast<uint8_t>(c)];
    if (v < 0) return Illegal(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      count = 0;
    }
  }
  // For a group left short, "TQ=" reports offset 3 (the input's length), while "TQ" reports its
  // group's start, 0.
  if (count != 0 || padding != 0) return Illegal(padding > 0 ? text.size() : group_start);
  return out;
}

}  // namespace larkpost::mime
