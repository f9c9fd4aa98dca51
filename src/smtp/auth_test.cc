// Tests of the PLAIN mechanism.

#include "smtp/auth.h"

#include <string>

#include <gtest/gtest.h>

namespace larkpost::smtp {
namespace {

TEST(PlainAuth, SendsIdentityUserAndPasswordAtOnce) {
  auto auth = PlainAuth("", "user", "secret", "mail.example.com");
  auto start = auth->Start(ServerInfo{"mail.example.com", true, {"PLAIN"}});
  ASSERT_TRUE(start.ok()) << start.error().message();
  EXPECT_EQ(start->name, "PLAIN");
  // The expected texts are built with explicit lengths because a literal would end at its first
  // NUL: with an empty identity the response starts with NUL, 0 + 1 + 4 + 1 + 6 = 12 bytes.
  EXPECT_EQ(start->response, std::string("\0user\0secret", 12));

  auto with_identity = PlainAuth("admin", "user", "pw", "localhost");
  // A plain stream passes here only because the server name is a local one; the response is 5 + 1
  // + 4 + 1 + 2 = 13 bytes.
  auto start2 = with_identity->Start(ServerInfo{"localhost", false, {}});
  ASSERT_TRUE(start2.ok());
  EXPECT_EQ(start2->response, std::string("admin\0user\0pw", 13));
}

TEST(PlainAuth, ChecksTheConnectionFirst) {
  struct Case {
    const char* name;
    ServerInfo server;
    std::string host;
    std::string error;
  };
  // An empty error means success, since an OK status is expected to carry an empty message. The
  // second case shows the TLS test runs before the name test, and the third shows names are
  // compared byte for byte.
  const Case cases[] = {
      {"plain to remote",
       {"mail.example.com", false, {}},
       "mail.example.com",
       "unencrypted connection"},
      {"unencrypted wins over the name",
       {"mail.example.com", false, {}},
       "other",
       "unencrypted connection"},
      {"another host over TLS",
       {"mail.example.com", true, {}},
       "MAIL.example.com",
       "wrong host name"},
      // The session names the dialled host without brackets, the mechanism
      // holds the configured text with them: the same host.
      {"IPv6 literal, brackets on the host's side", {"::1", false, {}}, "[::1]", ""},
      {"IPv6 literal, brackets on both sides", {"[::1]", true, {}}, "[::1]", ""},
      {"IPv6 literal, brackets on the server's side", {"[::1]", false, {}}, "::1", ""},
      {"another IPv6 literal", {"::1", true, {}}, "[::2]", "wrong host name"},
      {"bracketed remote literal without TLS",
       {"[2001:db8::1]", false, {}},
       "[2001:db8::1]",
       "unencrypted connection"},
      {"local without TLS", {"127.0.0.1", false, {}}, "127.0.0.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkServer(c.server, c.host).message(), c.error);
    // Start must report the same text as checkServer, so PlainAuth adds no check or wording of its
    // own.
    auto start = PlainAuth("", "u", "p", c.host)->Start(c.server);
    EXPECT_EQ(start.ok(), c.error.empty());
    if (!start.ok()) {
      EXPECT_EQ(start.error().message(), c.error);
    }
  }
}

TEST(PlainAuth, RefusesChallengesAndEndsOnSuccess) {
  auto auth = PlainAuth("", "u", "p", "localhost");
  // Next is called without Start: plainAuth's Next reads only `more` and keeps no state, so the
  // order does not matter.
  auto challenged = auth->Next("", true);
  ASSERT_FALSE(challenged.ok());
  EXPECT_EQ(challenged.error().message(), "unexpected server challenge");
  auto done = auth->Next("2.7.0 Authentication successful", false);
  ASSERT_TRUE(done.ok());
  // A value-less AuthResponse means no further response: the exchange is over.
  EXPECT_FALSE(done->has_value());
}

}  // namespace
}  // namespace larkpost::smtp
