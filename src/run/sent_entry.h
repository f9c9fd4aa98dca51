// sentEntry: a sent entry of the source folder as it was when it was opened,
// so that post-processing never deletes or moves anything but what was sent.
#pragma once

#include <sys/stat.h>

#include <string>

#include "run/source_file.h"

namespace larkpost::run {

struct sentEntry {
  std::string name;     // bare entry name
  bool intact = false;  // the mail carries the file whole, as it was opened
  struct stat seen {};  // the entry itself (not followed) when it was opened
  /// Ties the entry to its line in the record of accepted files and to its
  /// private names (private_names.h); empty for a job without a record.
  std::string token{};
};

/// Describes the entry `name` after `file`, opened from it, was sent. The
/// entry is intact when the file was read whole without changing (see
/// sourceFile::ReadWhole) and the entry is a symbolic link, or the very
/// regular file that was opened (same device and inode).
/// REQUIRES: the send is over and `file` is still open.
sentEntry describeSentEntry(std::string name, const sourceFile& file);

/// True when the entry `entry.name` of the folder open as `folder_fd` is
/// intact and still the one described (sameFileState, taken without
/// following a link; sameFileContent when `ignore_change_time`, for a file
/// whose change time this run moved itself, such as the second name of a
/// hard-linked file after the first was handled), or is gone: then there is
/// nothing left to protect and dealing with it fails on its own.
bool unchangedSinceSent(int folder_fd, const sentEntry& entry, bool ignore_change_time = false);

}  // namespace larkpost::run
