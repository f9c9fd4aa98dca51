// The source folder's listing and the choice of the files to send.
#pragma once

#include <re2/re2.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/local_time.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "config/config.h"
#include "log/logger.h"

namespace larkpost::run {

/// One entry of a folder, described by the entry itself: a symbolic link is a
/// link, whatever it points to.
struct folderEntry {
  enum class Kind { kFolder, kFile, kLink, kSpecial };  // kSpecial: pipe, socket, device
  std::string name;                                     // bare name, without the folder
  Kind kind = Kind::kFile;
};

/// Opens the folder `folder` once for the whole run: it is listed, locked,
/// and every entry is opened, examined, deleted and renamed relative to this
/// descriptor, so all of it happens in the one folder the kernel resolved.
/// Fails with "open <folder>: <reason>".
base::Result<base::UniqueFd> openSourceFolder(const std::string& folder);

/// Every entry of the folder open as `folder_fd` but "." and "..", sorted by
/// name in byte order; `shown` names the folder in messages. Entries that
/// vanish while being described are left out. Fails with
/// "open <shown>: <reason>", "readdir <shown>: <reason>" or
/// "lstat <path>: <reason>".
base::Result<std::vector<folderEntry>> listFolder(int folder_fd, const std::string& shown);

/// The names, in order, of the entries that are not folders and in which
/// `filter` finds a match anywhere. Logs each match at debug level. Pipes,
/// sockets and devices that match are logged as skipped and left out; so
/// is every name beginning with ".larkpost-" (private_names.h), which
/// belongs to the tool.
std::vector<std::string> matchSourceFiles(std::span<const folderEntry> entries,
                                          const re2::RE2& filter, log::Logger& log);

/// Whether a file modified at `modified` is younger than `min_age` seconds
/// at `started`, in whole seconds: dated after `started` - `min_age`. Any
/// date is compared without overflow, so one far in the future is young
/// and one far in the past old.
bool tooYoung(const struct timespec& modified, uint32_t min_age, base::TimePoint started);

/// Lists the folder open as `folder_fd` (`config.Files.Source` in
/// messages) and returns the names the source filter matches, in order. A
/// failure is logged ("Could not read source directory: ...") and gives
/// nullopt. The listing itself is freed before this returns.
std::optional<std::vector<std::string>> listMatching(int folder_fd, config::appConfig& config,
                                                     log::Logger& log);

}  // namespace larkpost::run
