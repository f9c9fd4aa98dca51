// SplitHostPort: "host:port" into its two parts, with the rules of Go's
// net.SplitHostPort.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace larkpost::net {

struct HostPort {
  std::string host;  // without the square brackets of an IPv6 literal
  std::string port;  // may be empty ("host:")
};

/// Splits at the last colon. A host holding colons must be in square brackets
/// ("[::1]:25" -> "::1", "25"). Failures read "address <a>: <why>" (just
/// "<why>" for the empty address), where <why> is "missing port in address",
/// "too many colons in address", "missing ']' in address", "unexpected '['
/// in address" or "unexpected ']' in address". An unbracketed IPv6 address
/// ("::1:25") adds " (put an IPv6 address in square brackets: [::1])".
base::Result<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace larkpost::net
