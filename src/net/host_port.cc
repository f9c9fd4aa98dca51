// Splitting "host:port" and "[v6]:port" into host and port.

#include "net/host_port.h"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace larkpost::net {
namespace {

// The empty address gets the bare reason; any other address gets the prefix, e.g. "address
// localhost: missing port in address".
base::Status addrError(std::string_view hostport, std::string_view why) {
  if (hostport.empty()) return base::Status::Error(std::string(why));
  return base::Status::Error(fmt::format("address {}: {}", hostport, why));
}

// inet_pton needs a NUL-terminated string, hence the copy. It is true only when the whole host
// parses as IPv6: "::1" passes, ":" and "a:b" do not.
bool isIPv6(std::string_view host) {
  const std::string text(host);
  in6_addr addr;
  return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

}  // namespace

base::Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // Splitting at the last colon keeps colons out of the port. Finding a colon also proves the
  // input is not empty, so front() below is valid.
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrError(hostport, kMissingPort);

  std::string_view host;
  // With both set to 0, no bracket is allowed anywhere in an unbracketed address.
  size_t no_open_from = 0;   // no '[' may appear from here on
  size_t no_close_from = 0;  // no ']' may appear from here on
  if (hostport.front() == '[') {
    // The first ']' must stand just before the last ':'.
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, kMissingPort);
    // In "[::1]25" the last colon (3) is inside the brackets and '2' follows ']', so the port is
    // missing. In "[::1]:25:26" a ':' follows ']' but is not the last colon, so there are too many
    // colons.
    if (end + 1 != colon) {
      return addrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    // After the opening '[' no other '[' is allowed, and no ']' after the closing one. For
    // "[a]:2]5", end is 2, and the ']' at 5 is refused.
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    // An unbracketed host holding a colon is refused. The IPv6 hint is added only when the host
    // really parses as IPv6.
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      if (!isIPv6(host)) return addrError(hostport, kTooManyColons);
      return addrError(hostport, fmt::format("{} (put an IPv6 address in square brackets: [{}])",
                                             kTooManyColons, host));
    }
  }
  if (hostport.find('[', no_open_from) != std::string_view::npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', no_close_from) != std::string_view::npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

}  // namespace larkpost::net
