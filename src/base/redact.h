// redactSecrets: credentials cut out of a text from outside (a server's
// reply, an endpoint's answer), also where the lines of a reply split them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace larkpost::base {

/// What stands in the place of a secret.
inline constexpr std::string_view kRedacted = "[redacted]";

/// What stands between the lines of a multi-line text (a server's reply)
/// once it is put on one line, in an error text.
inline constexpr std::string_view kLineJoin = " / ";

/// `text` with every occurrence of each of `secrets` (empty ones ignored)
/// replaced by kRedacted; overlapping and adjacent occurrences become one.
/// A reply's lines reach an error text joined by " / " (or by LF), and a
/// server that echoes a credential may split it over them: the text is
/// searched both as it is and with every join taken out, and a secret found
/// across joins is cut out together with the joins inside it.
std::string redactSecrets(std::string_view text, std::span<const std::string> secrets);

}  // namespace larkpost::base
