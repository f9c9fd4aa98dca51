// The name a client gives with EHLO and HELO (RFC 5321 section 4.1.1.1): a
// domain name or an address literal.
#pragma once

#include <string_view>

#include "base/status.h"

namespace larkpost::smtp {

/// OK when `name` may follow EHLO: a domain name (dot-separated labels of
/// letters, digits and inner hyphens, each at most 63 characters, at most 255
/// in all; "localhost" and other single labels included; no trailing dot) or
/// an address literal, "[192.0.2.1]" or "[IPv6:2001:db8::1]" (RFC 5321
/// section 4.1.3). Otherwise fails with why, as a phrase to follow the name
/// of the setting: "contains a blank", "contains a control character", "is
/// empty", "is an IPv4 address without square brackets", "is not a valid
/// address literal", "has an empty label", "has a label longer than 63
/// characters", "has a label that begins or ends with a hyphen", "contains a
/// character other than letters, digits, hyphens and dots" or "is longer
/// than 255 characters". The texts never repeat the name.
base::Status CheckHeloName(std::string_view name);

}  // namespace larkpost::smtp
