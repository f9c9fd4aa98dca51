// File-system steps of post-processing: making folders and moving files
// without ever replacing one.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/status.h"

namespace larkpost::app {

/// Creates the folder `path` with every missing parent, each with `mode` (as
/// reduced by the umask). Succeeds without change when `path` is a folder
/// already (a link to one counts). Fails when `path` is empty or it or a
/// parent exists as something else: "mkdir <path>: <reason>".
base::Status makeFolders(const std::string& path, mode_t mode);

/// Renames `from` to `to`, never replacing an existing `to` (file, link or
/// folder). A symbolic link is moved itself. Equal paths succeed and change
/// nothing. Fails across file systems (no copy is made). Where the file
/// system cannot rename without replacing, falls back to linkThenUnlink.
base::Status moveNoReplace(const std::string& from, const std::string& to);

/// Makes `to` a second name of `from` (a link is linked itself, not followed)
/// and removes `from`. Fails when `to` exists. When `from` cannot be removed,
/// `to` is removed again, so the file keeps exactly its old name.
base::Status linkThenUnlink(const std::string& from, const std::string& to);

}  // namespace larkpost::app
