// The source folder's listing and the choice of the files to send.
#pragma once

#include <re2/re2.h>

#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "log/logger.h"

namespace larkpost::app {

/// One entry of a folder, described by the entry itself: a symbolic link is a
/// link, whatever it points to.
struct folderEntry {
  enum class Kind { kFolder, kFile, kLink, kSpecial };  // kSpecial: pipe, socket, device
  std::string name;                                     // bare name, without the folder
  Kind kind = Kind::kFile;
};

/// Every entry of `folder` but "." and "..", sorted by name in byte order.
/// Entries that vanish while being described are left out. Fails with
/// "open <folder>: <reason>", "readdir <folder>: <reason>" or
/// "lstat <path>: <reason>".
base::Result<std::vector<folderEntry>> listFolder(const std::string& folder);

/// The names, in order, of the entries that are not folders and in which
/// `filter` finds a match anywhere. Logs each match at debug level. Pipes,
/// sockets and devices that match are logged as skipped and left out.
std::vector<std::string> matchSourceFiles(std::span<const folderEntry> entries,
                                          const re2::RE2& filter, log::Logger& log);

}  // namespace larkpost::app
