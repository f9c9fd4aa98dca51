// StoreRefreshToken: a rotated refresh token written back to its file.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace larkpost::oauth2 {

/// Replaces the content of the file at `path` with `token` and one LF, so
/// that a crash leaves either the old file or the new one, never a mix: the
/// token goes to a new temporary file in the same folder (created
/// exclusively, mode 0600), which is synced and renamed over the file, and
/// the folder is synced after it. The file's old mode, owner and hard links
/// are not kept. A symbolic link at `path` stays: the file it leads to
/// (through any links to links) is the one replaced, in its own folder, as
/// operators link into credential stores.
/// Fails, leaving no temporary file behind, with
/// "could not replace the refresh token file "<path>": <step>: <system's reason>"
/// (with " (a link to "<target>")" after the path when it is a link), or,
/// for an empty token or one holding CR, LF or NUL (which the file could
/// not give back), "... "<path>": the token cannot be kept in a file".
/// The text never holds the token.
base::Status StoreRefreshToken(const std::string& path, std::string_view token);

}  // namespace larkpost::oauth2
