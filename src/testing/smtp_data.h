// Unstuffed: a message as an SMTP server stores it, from the data it read.
#pragma once

#include <string>

namespace larkpost::testing {

/// `data` as read after DATA, its end-of-data line (CR LF "." CR LF) removed
/// and the dot-stuffing undone (RFC 5321 section 4.5.2). Fails the test when
/// the end-of-data line is missing.
std::string Unstuffed(const std::string& data);

}  // namespace larkpost::testing
