// Tests of the SMTP session's commands against a fake transport.

#include "smtp/session.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_transport.h"

namespace larkpost::smtp {
namespace {

using testing::FakeServer;

// The fake server's replies are queued in order: the greeting, a multi-line EHLO reply, then the
// answer to MAIL. Open consumes only the greeting, so the extension table exists only after Mail
// has run the greeting exchange.
TEST(Session, ReadsTheExtensionTableFromEhlo) {
  FakeServer server;
  server.Send("220 ready\r\n")
      .Send(
          "250-mx.example.com Hello localhost\r\n"
          "250-SIZE 1000\r\n"
          "250-PIPELINING\r\n"
          "250-SIZE 2000\r\n"
          "250-auth login\r\n"
          "250 AUTH LOGIN  PLAIN XOAUTH2\r\n")
      .Send("250 ok\r\n");
  auto session = Session::Open(server.Connect(), "localhost");
  ASSERT_TRUE(session.ok()) << session.error().message();
  ASSERT_TRUE((*session)->Mail("a@example.com").ok());
  // The greeting line is skipped; keywords are kept in upper case; the last
  // of two wins (also when they differ in case); a line without a blank is a
  // keyword with empty parameters.
  const std::map<std::string, std::string> want = {
      {"SIZE", "2000"}, {"PIPELINING", ""}, {"AUTH", "LOGIN  PLAIN XOAUTH2"}};
  EXPECT_EQ((*session)->extensions(), want);
  // The mechanisms come from the last AUTH line, "LOGIN  PLAIN XOAUTH2", split at each single
  // blank, so the doubled blank yields an empty name between LOGIN and PLAIN; the earlier "auth
  // login" line leaves no trace.
  EXPECT_EQ((*session)->mechanisms(), (std::vector<std::string>{"LOGIN", "", "PLAIN", "XOAUTH2"}));
  // MAIL carries no SIZE parameter because Mail got no size, and no BODY parameter because
  // 8BITMIME was not advertised.
  EXPECT_EQ(server.written, "EHLO localhost\r\nMAIL FROM:<a@example.com>\r\n");
}

// RFC 5321 section 2.4: keywords are case-insensitive; a bare "250" may end
// the reply (section 4.2).
TEST(Session, KeywordsInAnyCaseAndABareLastLine) {
  struct Case {
    const char* name;
    std::string ehlo;
    std::vector<std::string> mechanisms;
  };
  // Every case advertises 8BITMIME in some spelling, so each MAIL line must carry BODY=8BITMIME.
  // Mechanism names keep the server's own case.
  const Case cases[] = {
      {"upper case", "250-mx\r\n250-8BITMIME\r\n250 AUTH PLAIN LOGIN\r\n", {"PLAIN", "LOGIN"}},
      {"lower case", "250-mx\r\n250-8bitmime\r\n250 auth plain login\r\n", {"plain", "login"}},
      {"mixed case", "250-mx\r\n250-8BitMime\r\n250 Auth Login Plain\r\n", {"Login", "Plain"}},
      {"bare last line", "250-mx\r\n250-AUTH PLAIN\r\n250-8BITMIME\r\n250\r\n", {"PLAIN"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    // The third reply answers MAIL.
    server.Send("220 ready\r\n").Send(c.ehlo).Send("250 ok\r\n");
    auto session = Session::Open(server.Connect(), "localhost");
    ASSERT_TRUE(session.ok()) << session.error().message();
    base::Status st = (*session)->Mail("a@example.com");
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(server.written, "EHLO localhost\r\nMAIL FROM:<a@example.com> BODY=8BITMIME\r\n");
    EXPECT_EQ((*session)->mechanisms(), c.mechanisms);
    // The bare closing "250" line must not turn into a keyword with an empty name.
    EXPECT_EQ((*session)->extensions().count(""), 0u);
  }
}

TEST(Session, GivesTheLocalNameWithEhloAndHelo) {
  FakeServer server;
  // The 500 reply to EHLO is a permanent refusal, so HELO follows. HELO gives no extension table,
  // so MAIL has no parameters.
  server.Send("220 ready\r\n").Send("500 what\r\n").Send("250 mx\r\n").Send("250 ok\r\n");
  // The third argument is the local name sent with EHLO and HELO. "localhost" here is the server
  // name, which never appears on the wire.
  auto session = Session::Open(server.Connect(), "localhost", "mail.example.com");
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE((*session)->Mail("a@example.com").ok());
  EXPECT_EQ(server.written,
            "EHLO mail.example.com\r\nHELO mail.example.com\r\nMAIL FROM:<a@example.com>\r\n");

  // A name with a line break would end the command early: nothing is sent.
  FakeServer other;
  other.Send("220 ready\r\n");
  // Open succeeds because the local name is not used until the greeting exchange. The CR/LF check
  // then refuses the EHLO line before anything is written, so Mail fails with the line check's
  // text rather than with a reply.
  auto broken = Session::Open(other.Connect(), "localhost", "a\r\nRSET");
  ASSERT_TRUE(broken.ok());
  EXPECT_EQ((*broken)->Mail("a@example.com").message(), "smtp: A line must not contain CR or LF");
  EXPECT_EQ(other.written, "");
}

TEST(Session, GreetingExchangeHappensOnce) {
  FakeServer server;
  // The last two replies answer the two MAIL commands; only one EHLO may appear in what was
  // written.
  server.Send("220 ready\r\n").Send("250 mx\r\n").Send("250 ok\r\n").Send("250 ok\r\n");
  auto session = Session::Open(server.Connect(), "localhost");
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE((*session)->Mail("a@example.com").ok());
  ASSERT_TRUE((*session)->Mail("b@example.com").ok());
  EXPECT_EQ(server.written,
            "EHLO localhost\r\nMAIL FROM:<a@example.com>\r\nMAIL FROM:<b@example.com>\r\n");
}

TEST(Session, HeloFallbackFailureIsRememberedAndNothingMoreSent) {
  FakeServer server;
  // EHLO is refused with 500 and HELO with 550. The stored failure is returned by both Mail and
  // Quit, and QUIT is never written.
  server.Send("220 ready\r\n").Send("500 what\r\n").Send("550 go away\r\n");
  auto session = Session::Open(server.Connect(), "localhost");
  ASSERT_TRUE(session.ok());
  EXPECT_EQ((*session)->Mail("a@example.com").message(), "550 go away");
  EXPECT_EQ((*session)->Quit().message(), "550 go away");
  EXPECT_EQ(server.written, "EHLO localhost\r\nHELO localhost\r\n");
  EXPECT_TRUE((*session)->extensions().empty());
}

TEST(Session, QuitClosesOnlyAfter221) {
  // Quit succeeds, and the fake sees the connection closed, only when the reply starts with 221. A
  // 250 reply leaves the connection open.
  for (const char* reply : {"221 bye\r\n", "250 what\r\n"}) {
    SCOPED_TRACE(reply);
    FakeServer server;
    server.Send("220 ready\r\n").Send("250 mx\r\n").Send(reply);
    auto session = Session::Open(server.Connect(), "localhost");
    ASSERT_TRUE(session.ok());
    base::Status st = (*session)->Quit();
    // rfind from position 0 matches only at the start, so this is a prefix test.
    bool accepted = std::string(reply).rfind("221", 0) == 0;
    EXPECT_EQ(st.ok(), accepted);
    EXPECT_EQ(server.closed, accepted);
  }
}

TEST(Session, RefusesAnEndlessGreetingLine) {
  FakeServer server;
  // The line is kMaxLineSize + 14 characters with no CR LF. Open must give up on it rather than
  // wait for a line end.
  server.Send("220 " + std::string(kMaxLineSize + 10, 'x'));
  auto session = Session::Open(server.Connect(), "localhost");
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().message(), "reply line too long");
  // A failed Open closes the connection itself.
  EXPECT_TRUE(server.closed);
}

TEST(Session, AcceptsALongButBoundedLine) {
  FakeServer server;
  // The whole line, CR LF included, is kMaxLineSize - 4 characters, just under the bound.
  server.Send("220 " + std::string(kMaxLineSize - 10, 'x') + "\r\n");
  EXPECT_TRUE(Session::Open(server.Connect(), "localhost").ok());
}

}  // namespace
}  // namespace larkpost::smtp
