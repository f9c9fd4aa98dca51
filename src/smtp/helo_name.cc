// Checking the EHLO name: domain syntax and address literals.

#include "smtp/helo_name.h"

#include <arpa/inet.h>

#include <string>

#include "base/ascii.h"

namespace larkpost::smtp {
namespace {

constexpr size_t kMaxDomain = 255;  // RFC 5321 section 4.5.3.1.2
constexpr size_t kMaxLabel = 63;    // RFC 1035 section 2.3.4

bool parses(int family, std::string_view text) {
  const std::string copy(text);
  unsigned char addr[sizeof(in6_addr)];
  return inet_pton(family, copy.c_str(), addr) == 1;
}

bool letterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "[192.0.2.1]" or "[IPv6:...]"; the tag is case-insensitive like all of
// SMTP's fixed strings. General address literals have no registered tag
// that a server would know.
bool addressLiteral(std::string_view name) {
  if (name.size() < 3 || name.back() != ']') return false;
  std::string_view inner = name.substr(1, name.size() - 2);
  constexpr std::string_view kTag = "ipv6:";
  if (inner.size() > kTag.size() &&
      base::EqualIgnoringAsciiCase(inner.substr(0, kTag.size()), kTag)) {
    return parses(AF_INET6, inner.substr(kTag.size()));
  }
  return parses(AF_INET, inner);
}

base::Status checkLabel(std::string_view label) {
  if (label.empty()) return base::Status::Error("has an empty label");
  if (label.size() > kMaxLabel) return base::Status::Error("has a label longer than 63 characters");
  for (char c : label) {
    if (!letterOrDigit(c) && c != '-') {
      return base::Status::Error(
          "contains a character other than letters, digits, hyphens and dots");
    }
  }
  if (label.front() == '-' || label.back() == '-') {
    return base::Status::Error("has a label that begins or ends with a hyphen");
  }
  return base::Status::OK();
}

}  // namespace

base::Status CheckHeloName(std::string_view name) {
  if (name.empty()) return base::Status::Error("is empty");
  // The two faults that would change the command line itself come first.
  for (char c : name) {
    if (c == ' ') return base::Status::Error("contains a blank");
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Status::Error("contains a control character");
    }
  }
  if (name.size() > kMaxDomain) return base::Status::Error("is longer than 255 characters");
  if (name.front() == '[') {
    if (addressLiteral(name)) return base::Status::OK();
    return base::Status::Error("is not a valid address literal");
  }
  if (parses(AF_INET, name)) {
    return base::Status::Error("is an IPv4 address without square brackets");
  }
  for (size_t begin = 0;;) {
    const size_t dot = name.find('.', begin);
    if (base::Status st = checkLabel(name.substr(begin, dot - begin)); !st.ok()) return st;
    if (dot == std::string_view::npos) return base::Status::OK();
    begin = dot + 1;
  }
}

}  // namespace larkpost::smtp
