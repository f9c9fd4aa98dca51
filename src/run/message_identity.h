// messageIdentity: the left part of a Message-ID derived from what a message
// carries, so that sending exactly the same files again repeats it.
#pragma once

#include <sys/stat.h>

#include <span>
#include <string>

#include "run/source_file.h"
#include "smtp/config.h"

namespace larkpost::run {

/// One file as a message carries it: its name and what was opened (fstat).
struct carriedFile {
  const char* name;  // NUL-terminated
  const fileState* opened;
};

/// 32 lowercase hex digits: the first half of the SHA-256 of the sender, the
/// recipients (to, copy and blind copy, each list in order), the subject of
/// `mail` (the caller passes it without the "(k/n)" of a message among
/// several), and each file's name, device, inode, size, modification and
/// change time, in order. Any change to one of them gives another value; the
/// same files sent again after an unknown verdict give the same one.
std::string messageIdentity(const smtp::Mail& mail, std::span<const carriedFile> files);

}  // namespace larkpost::run
