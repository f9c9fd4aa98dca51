// Small text helpers: trimming a set of characters, splitting a file name at
// its last dot, and grouping the digits of a large number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larkpost::base {

/// `text` without the characters of `chars` at its end.
inline std::string_view TrimEnd(std::string_view text, std::string_view chars) {
  const size_t last = text.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

/// `text` without the characters of `chars` at either end.
inline std::string_view Trim(std::string_view text, std::string_view chars) {
  const size_t first = text.find_first_not_of(chars);
  return first == std::string_view::npos ? std::string_view() : TrimEnd(text.substr(first), chars);
}

/// A file name split at its last dot.
struct NameParts {
  std::string_view stem;       // everything before the last dot
  std::string_view extension;  // from the last dot on, dot included; empty without a dot
};

/// "report.csv" -> {"report", ".csv"}; "archive.tar.gz" -> {"archive.tar",
/// ".gz"}; "README" -> {"README", ""}; ".profile" -> {"", ".profile"}.
inline NameParts SplitExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

/// `n` in decimal with a comma between groups of three digits: 26,214,400.
inline std::string WithThousands(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

}  // namespace larkpost::base
