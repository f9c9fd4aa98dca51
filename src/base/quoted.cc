#include "base/quoted.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace larkpost::base {
namespace {

struct Range {
  char32_t first, last;
};

// Code points the C library may call printable but that a reader cannot see:
// controls, separators other than the ASCII blank, format characters and
// private use. Sorted, so a binary search finds them.
constexpr Range kInvisible[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool IsInvisible(char32_t c) {
  auto it = std::upper_bound(std::begin(kInvisible), std::end(kInvisible), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(kInvisible) && c <= std::prev(it)->last;
}

bool IsPrintable(char32_t c) {
  if (IsInvisible(c)) return false;
  // The C.UTF-8 character classes know which code points are assigned.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return true;
  return iswprint_l(static_cast<wint_t>(c), utf8) != 0;
}

// Decodes one UTF-8 sequence at the start of `s`. Returns its length, or 0
// when the bytes there are not valid UTF-8 (overlong forms and surrogates
// included).
size_t DecodeUtf8(std::string_view s, char32_t* out) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t lead = b(0);
  size_t len;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, min = 0x80, *out = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, min = 0x800, *out = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, min = 0x10000, *out = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    *out = (*out << 6) | (b(i) & 0x3F);
  }
  if (*out < min || *out > 0x10FFFF || (*out >= 0xD800 && *out <= 0xDFFF)) return 0;
  return len;
}

// Appends `text` to `out` with the escapes of quoted(); the double quote
// and the backslash get theirs only when `quote_marks`.
void AppendEscaped(std::string& out, std::string_view text, bool quote_marks) {
  while (!text.empty()) {
    auto c = static_cast<uint8_t>(text[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += quote_marks ? "\\\"" : "\""; break;
        case '\\': out += quote_marks ? "\\\\" : "\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      text.remove_prefix(1);
      continue;
    }
    char32_t cp;
    size_t len = DecodeUtf8(text, &cp);
    if (len == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      text.remove_prefix(1);
    } else if (IsPrintable(cp)) {
      out.append(text.substr(0, len));
      text.remove_prefix(len);
    } else {
      if (cp < 0x10000) {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(cp));
      } else {
        fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<uint32_t>(cp));
      }
      text.remove_prefix(len);
    }
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  AppendEscaped(out, text, /*quote_marks=*/true);
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view text) {
  // Most texts are printable ASCII alone, which needs no escape.
  auto plain = [](char c) { return c >= 0x20 && c < 0x7F; };
  if (std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  AppendEscaped(out, text, /*quote_marks=*/false);
  return out;
}

}  // namespace larkpost::base
