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
  auto session = Session::Open(server.Connect(), "localhost", Timeouts{});
  ASSERT_TRUE(session.ok()) << session.error().message();
  ASSERT_TRUE((*session)->Mail("a@example.com").ok());
  // The greeting line is skipped; keywords keep their case; the last of two
  // wins; a line without a blank is a keyword with empty parameters.
  const std::map<std::string, std::string> want = {
      {"SIZE", "2000"}, {"PIPELINING", ""}, {"auth", "login"}, {"AUTH", "LOGIN  PLAIN XOAUTH2"}};
  EXPECT_EQ((*session)->extensions(), want);
  EXPECT_EQ((*session)->mechanisms(), (std::vector<std::string>{"LOGIN", "", "PLAIN", "XOAUTH2"}));
  EXPECT_EQ(server.written, "EHLO localhost\r\nMAIL FROM:<a@example.com>\r\n");
}

TEST(Session, GreetingExchangeHappensOnce) {
  FakeServer server;
  server.Send("220 ready\r\n").Send("250 mx\r\n").Send("250 ok\r\n").Send("250 ok\r\n");
  auto session = Session::Open(server.Connect(), "localhost", Timeouts{});
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE((*session)->Mail("a@example.com").ok());
  ASSERT_TRUE((*session)->Mail("b@example.com").ok());
  EXPECT_EQ(server.written,
            "EHLO localhost\r\nMAIL FROM:<a@example.com>\r\nMAIL FROM:<b@example.com>\r\n");
}

TEST(Session, HeloFallbackFailureIsRememberedAndNothingMoreSent) {
  FakeServer server;
  server.Send("220 ready\r\n").Send("500 what\r\n").Send("550 go away\r\n");
  auto session = Session::Open(server.Connect(), "localhost", Timeouts{});
  ASSERT_TRUE(session.ok());
  EXPECT_EQ((*session)->Mail("a@example.com").message(), "550 go away");
  EXPECT_EQ((*session)->Quit().message(), "550 go away");
  EXPECT_EQ(server.written, "EHLO localhost\r\nHELO localhost\r\n");
  EXPECT_TRUE((*session)->extensions().empty());
}

TEST(Session, QuitClosesOnlyAfter221) {
  for (const char* reply : {"221 bye\r\n", "250 what\r\n"}) {
    SCOPED_TRACE(reply);
    FakeServer server;
    server.Send("220 ready\r\n").Send("250 mx\r\n").Send(reply);
    auto session = Session::Open(server.Connect(), "localhost", Timeouts{});
    ASSERT_TRUE(session.ok());
    base::Status st = (*session)->Quit();
    bool accepted = std::string(reply).rfind("221", 0) == 0;
    EXPECT_EQ(st.ok(), accepted);
    EXPECT_EQ(server.closed, accepted);
  }
}

TEST(Session, RefusesAnEndlessGreetingLine) {
  FakeServer server;
  server.Send("220 " + std::string(kMaxLineSize + 10, 'x'));
  auto session = Session::Open(server.Connect(), "localhost", Timeouts{});
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().message(), "reply line too long");
  EXPECT_TRUE(server.closed);
}

TEST(Session, AcceptsALongButBoundedLine) {
  FakeServer server;
  server.Send("220 " + std::string(kMaxLineSize - 10, 'x') + "\r\n");
  EXPECT_TRUE(Session::Open(server.Connect(), "localhost", Timeouts{}).ok());
}

}  // namespace
}  // namespace larkpost::smtp
