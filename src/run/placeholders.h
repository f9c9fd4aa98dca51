// Placeholders in the destination and rename templates: the date table, the
// name table and their replacement.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/local_time.h"

namespace larkpost::run {

struct placeholder {
  std::string_view key;  // such as "{year}"; a literal, never owned
  std::string value;
};
using placeholderTable = std::vector<placeholder>;

/// "{year}" (four digits), "{month}", "{day}", "{hour}", "{minute}" and
/// "{second}" (two digits each) from the one instant `now`.
placeholderTable dateTable(const base::LocalTime& now);

/// "{orig_filename}" and "{orig_fileext}" for `file_name`.
placeholderTable nameTable(std::string_view file_name);

/// `text` read from left to right, each placeholder of `table` replaced by its
/// value. Inserted values are not read again; all other text, unknown or
/// unclosed braces included, is copied as it is.
std::string replacePlaceholders(std::string_view text, const placeholderTable& table);

/// The new name of `file_name`: the date table, then the name table, applied
/// to `rename_template`.
std::string renamedName(std::string_view rename_template, const placeholderTable& dates,
                        std::string_view file_name);

/// The destination folder: the date table alone applied to `destination`.
std::string destinationFolder(std::string_view destination, const placeholderTable& dates);

}  // namespace larkpost::run
