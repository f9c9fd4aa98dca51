// Tests of the mechanism selector.

#include "smtp/smtp_auth_multi.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/level.h"
#include "testing/writers.h"

namespace larkpost::smtp {
namespace {

// A mechanism that records its calls into a shared journal.
class Recording final : public Mechanism {
 public:
  // `journal` is borrowed and must outlive the mechanism. With `fail_start`, Start returns a
  // failure of its own, as a mechanism's server check would.
  Recording(std::string name, std::vector<std::string>* journal, bool fail_start = false)
      : name_(std::move(name)), journal_(journal), fail_start_(fail_start) {}
  base::Result<AuthStart> Start(const ServerInfo&) override {
    journal_->push_back(name_ + ".Start");
    if (fail_start_) return base::Status::Error("wrong host name");
    // The start name is the table key given at construction. Tests can therefore tell which entry
    // was chosen, in the table's spelling.
    return AuthStart{name_, "initial"};
  }
  base::Result<AuthResponse> Next(std::string_view challenge, bool more) override {
    // Entries look like "LOGIN.Next(Username:,more)". The ",more" suffix marks a 334 challenge.
    journal_->push_back(name_ + ".Next(" + std::string(challenge) + (more ? ",more)" : ")"));
    return AuthResponse{"answer"};
  }

 private:
  std::string name_;
  std::vector<std::string>* journal_;
  bool fail_start_;
};

// std::map keeps the keys sorted as LOGIN, PLAIN. The "PLAIN first" case shows the server's order
// wins over the table's order.
MechanismTable Table(std::vector<std::string>* journal) {
  MechanismTable mechs;
  mechs["PLAIN"] = std::make_unique<Recording>("PLAIN", journal);
  mechs["LOGIN"] = std::make_unique<Recording>("LOGIN", journal);
  return mechs;
}

TEST(MultiAuth, ChoosesByTheServersOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> advertised;
    std::string chosen;
  };
  const Case cases[] = {
      {"LOGIN first", {"LOGIN", "PLAIN"}, "LOGIN"},
      {"PLAIN first", {"PLAIN", "LOGIN"}, "PLAIN"},
      {"unknown names skipped", {"CRAM-MD5", "XOAUTH2", "LOGIN"}, "LOGIN"},
      {"empty names skipped", {"", "", "PLAIN"}, "PLAIN"},
      {"lower case", {"login", "plain"}, "LOGIN"},
      {"mixed case", {"cram-md5", "Plain", "LOGIN"}, "PLAIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> journal;
    // No preference list is given, so the server's order decides.
    multiAuth auth(Table(&journal), nullptr);
    auto start = auth.Start(ServerInfo{"localhost", false, c.advertised});
    ASSERT_TRUE(start.ok()) << start.error().message();
    EXPECT_EQ(start->name, c.chosen);
    EXPECT_EQ(auth.selected(), c.chosen);
    EXPECT_EQ(start->response, std::optional<std::string>("initial"));
    // Only the winning mechanism's Start runs; no other entry is tried first.
    EXPECT_EQ(journal, std::vector<std::string>{c.chosen + ".Start"});
  }
}

TEST(MultiAuth, FailsWhenNoMechanismIsSupported) {
  struct Case {
    const char* name;
    std::vector<std::string> advertised;
    std::string error;
  };
  const Case cases[] = {
      {"only unknown", {"CRAM-MD5", "XOAUTH2"}, "(offered: CRAM-MD5 XOAUTH2)"},
      {"empty names left out", {"", "GSSAPI", ""}, "(offered: GSSAPI)"},
      {"only empty names", {"", ""}, "(offered: none)"},
      {"none advertised", {}, "(offered: none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> journal;
    multiAuth auth(Table(&journal), nullptr);
    auto start = auth.Start(ServerInfo{"localhost", false, c.advertised});
    ASSERT_FALSE(start.ok());
    EXPECT_EQ(start.error().message(), "the server offers no supported mechanism " + c.error);
    EXPECT_EQ(auth.selected(), "");
    // With no match, no mechanism's Start is called.
    EXPECT_TRUE(journal.empty());
  }
}

TEST(MultiAuth, NextGoesToTheSelectedMechanism) {
  std::vector<std::string> journal;
  multiAuth auth(Table(&journal), nullptr);
  // Nothing is selected before Start, so Next fails without reaching any mechanism.
  auto early = auth.Next("x", true);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message(), "unexpected server challenge");

  ASSERT_TRUE(auth.Start(ServerInfo{"localhost", false, {"LOGIN"}}).ok());
  auto next = auth.Next("Username:", true);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, std::optional<std::string>("answer"));
  EXPECT_EQ(journal, (std::vector<std::string>{"LOGIN.Start", "LOGIN.Next(Username:,more)"}));
}

TEST(MultiAuth, NextWithNothingSelectedFails) {
  std::vector<std::string> journal;
  multiAuth auth(Table(&journal), nullptr);
  // GSSAPI is not in the table, so the selection stays empty. Next then fails for both values of
  // `more`.
  ASSERT_FALSE(auth.Start(ServerInfo{"localhost", false, {"GSSAPI"}}).ok());
  for (bool more : {true, false}) {
    auto next = auth.Next("", more);
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().message(), "unexpected server challenge");
  }
}

TEST(MultiAuth, PassesTheWinnersStartFailureOn) {
  std::vector<std::string> journal;
  MechanismTable mechs;
  mechs["LOGIN"] = std::make_unique<Recording>("LOGIN", &journal, /*fail_start=*/true);
  multiAuth auth(std::move(mechs), nullptr);
  // The selection is recorded before delegating, so selected() stays "LOGIN" even though its Start
  // failed. The failure text is passed on unchanged.
  auto start = auth.Start(ServerInfo{"x", true, {"LOGIN"}});
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error().message(), "wrong host name");
  EXPECT_EQ(auth.selected(), "LOGIN");
}

TEST(MultiAuth, LogsTheChoiceOnlyWithALogger) {
  testing::StringWriter out;
  // The logger writes at debug level with a fixed clock, so only the message text varies.
  auto logger = log::NewLogger(&out, log::kDebug, [] { return base::TimePoint{}; });
  std::vector<std::string> journal;
  multiAuth logged(Table(&journal), logger.get());
  ASSERT_TRUE(logged.Start(ServerInfo{"localhost", false, {"LOGIN", "PLAIN"}}).ok());
  EXPECT_NE(out.data.find("[debug] smtp.MultiAuth.Start: Authenticating using mechanism "
                          "\"LOGIN\"\n"),
            std::string::npos)
      << out.data;
  // One Start produces exactly one write.
  EXPECT_EQ(out.writes, 1);

  // Without a logger, Start still selects and delegates; it only skips the debug line.
  multiAuth silent(Table(&journal), nullptr);
  auto start = silent.Start(ServerInfo{"localhost", false, {"LOGIN", "PLAIN"}});
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->name, "LOGIN");
}

}  // namespace
}  // namespace larkpost::smtp
