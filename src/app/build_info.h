// Texts fixed when the binary is built.
#pragma once

namespace larkpost::app {

/// "<7 hex digits of the revision>.<YYYYMMDD>.<HHMMSS>", the build time in UTC.
extern const char* const kVersionText;
/// "<os>/<processor>", for example "linux/amd64".
extern const char* const kPlatformText;

}  // namespace larkpost::app
