// sentEntry: a sent entry of the source folder as it was when the send ended,
// so that post-processing never deletes or moves anything but what was sent.
#pragma once

#include <sys/stat.h>

#include <span>
#include <string>
#include <vector>

#include "app/source_file.h"

namespace larkpost::app {

struct sentEntry {
  std::string name;     // bare entry name
  bool intact = false;  // the entry was, at the end of the send, the file read to its end
  struct stat seen {};  // the entry itself (not followed) at that moment
};

/// Describes each of `names` (entries of `folder`) after `files[i]` was sent
/// from it. An entry is intact when it is a symbolic link, or a regular file
/// that is the very file that was opened (same device and inode) and whose
/// size is the number of bytes read, so nothing was appended during the send.
/// REQUIRES: names.size() == files.size(), and the files are still open.
std::vector<sentEntry> describeSentEntries(const std::string& folder,
                                           std::span<const std::string> names,
                                           std::span<const sourceFile> files);

/// True when the entry at `path` is intact and still the one described (same
/// device, inode, size and modification time), or is gone: then there is
/// nothing left to protect and dealing with it fails on its own.
bool unchangedSinceSent(const std::string& path, const sentEntry& entry);

}  // namespace larkpost::app
