// quoted(): a text as a double-quoted literal with backslash escapes;
// EscapeControls(): the same escapes for text shown without quotes.
#pragma once

#include <string>
#include <string_view>

namespace larkpost::base {

/// Returns `text` between double quotes. A double quote or backslash gets a
/// backslash; \a \b \f \n \r \t \v stand for those control characters; every
/// other byte below 0x20, 0x7F, and each byte that is not part of valid UTF-8
/// becomes \xNN (lower-case hex); a code point above 0x7F that is not
/// printable (controls, format characters such as U+200B, separators other
/// than the ASCII blank, private use, unassigned) becomes \uNNNN or
/// \UNNNNNNNN; every other character is copied unchanged as UTF-8.
std::string quoted(std::string_view text);

/// Returns `text` with every character that quoted() escapes written the
/// same way, except the double quote and the backslash, which stay as they
/// are; no quotes are added. The result holds only printable characters,
/// so a text that quoted() made passes unchanged: a log line can carry
/// outside text (a server's reply) and names quoted before without either
/// breaking the line or being escaped twice.
std::string EscapeControls(std::string_view text);

}  // namespace larkpost::base
