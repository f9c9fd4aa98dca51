// Tests of host:port splitting.

#include "net/host_port.h"

#include <gtest/gtest.h>

namespace larkpost::net {
namespace {

// Only the brackets are stripped, so a zone such as "%eth0" stays in the host. Both the host and
// the port may come out empty.
TEST(SplitHostPort, SplitsAtTheLastColonAndStripsBrackets) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  } cases[] = {
      {"localhost:25", "localhost", "25"},
      {"127.0.0.1:465", "127.0.0.1", "465"},
      {"[::1]:587", "::1", "587"},
      {"[fe80::1%eth0]:25", "fe80::1%eth0", "25"},
      {":25", "", "25"},
      {"host:", "host", ""},
      {"[]:25", "", "25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    // On failure the reason is printed, so an unexpected refusal shows why.
    ASSERT_TRUE(hp.ok()) << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

// "::1" gets no IPv6 hint, because the host before its last colon is ":", which does not parse as
// IPv6. "::1:25" leaves "::1", which does.
TEST(SplitHostPort, RefusesMalformedAddressesWithTheReason) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"", "missing port in address"},
      {"localhost", "address localhost: missing port in address"},
      {"::1:25",
       "address ::1:25: too many colons in address (put an IPv6 address in square brackets: "
       "[::1])"},
      {"a:b:25", "address a:b:25: too many colons in address"},
      {"::1", "address ::1: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]25", "address [::1]25: missing port in address"},
      {"[::1]:25:26", "address [::1]:25:26: too many colons in address"},
      {"[::1:25", "address [::1:25: missing ']' in address"},
      {"a[b:25", "address a[b:25: unexpected '[' in address"},
      {"a]b:25", "address a]b:25: unexpected ']' in address"},
      {"[a]:2]5", "address [a]:2]5: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    ASSERT_FALSE(hp.ok());
    EXPECT_EQ(hp.error().message(), c.error);
  }
}

}  // namespace
}  // namespace larkpost::net
