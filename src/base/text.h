// Small text helpers shared by the parsers: trimming a set of characters,
// and splitting a file name at its last dot.
#pragma once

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

}  // namespace larkpost::base
