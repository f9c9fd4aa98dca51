// The date and file-name placeholders of the destination and rename
// templates.
#include "run/placeholders.h"

#include <fmt/format.h>

#include "base/text.h"

namespace larkpost::run {

// tm_year counts from 1900 and tm_mon from 0, so both are shifted back to calendar numbers; the
// zero padding turns year 987 into "0987" and hour 0 into "00".
placeholderTable dateTable(const base::LocalTime& now) {
  const std::tm& tm = now.tm;
  return {
      {"{year}", fmt::format("{:04d}", tm.tm_year + 1900)},
      {"{month}", fmt::format("{:02d}", tm.tm_mon + 1)},
      {"{day}", fmt::format("{:02d}", tm.tm_mday)},
      {"{hour}", fmt::format("{:02d}", tm.tm_hour)},
      {"{minute}", fmt::format("{:02d}", tm.tm_min)},
      {"{second}", fmt::format("{:02d}", tm.tm_sec)},
  };
}

placeholderTable nameTable(std::string_view file_name) {
  base::NameParts parts = base::SplitExtension(file_name);
  return {
      {"{orig_filename}", std::string(parts.stem)},
      {"{orig_fileext}", std::string(parts.extension)},
  };
}

// Table keys are tried only at a '{', in table order, and the first key that begins the rest of
// the text wins. On a match, its value is appended and the scan jumps past the key, so the value
// is never read again. Otherwise one character is copied. "{{year}}" copies the first '{', turns
// "{year}" into 2024 and copies the last '}', giving "{2024}".
std::string replacePlaceholders(std::string_view text, const placeholderTable& table) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const placeholder* found = nullptr;
    if (text[pos] == '{') {
      for (const placeholder& p : table) {
        if (text.substr(pos).starts_with(p.key)) {
          found = &p;
          break;
        }
      }
    }
    if (found != nullptr) {
      out.append(found->value);
      pos += found->key.size();
    } else {
      out.push_back(text[pos]);
      ++pos;
    }
  }
  return out;
}

// The second pass does read the date digits inserted by the first, but it cannot match them. The
// name values it inserts are not read again, so a name holding "{year}" stays as it is.
std::string renamedName(std::string_view rename_template, const placeholderTable& dates,
                        std::string_view file_name) {
  return replacePlaceholders(replacePlaceholders(rename_template, dates), nameTable(file_name));
}

std::string destinationFolder(std::string_view destination, const placeholderTable& dates) {
  return replacePlaceholders(destination, dates);
}

}  // namespace larkpost::run
