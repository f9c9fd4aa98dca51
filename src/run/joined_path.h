// Joined paths: a folder and a name combined and cleaned without touching
// the disk.
#pragma once

#include <string>
#include <string_view>

namespace larkpost::run {

/// `path` cleaned lexically: runs of slashes become one, "." elements go, a
/// name followed by ".." goes together with that "..", ".." right after the
/// root of an absolute path goes, ".." at the start of a relative path stays,
/// no trailing slash. The empty result is ".".
std::string cleanPath(std::string_view path);

/// `folder` + "/" + `name`, cleaned. With an empty `folder`, the cleaned
/// `name` alone. A relative result is relative to the working folder.
std::string joinedPath(std::string_view folder, std::string_view name);

}  // namespace larkpost::run
