// Tests of the LOGIN mechanism's states.

#include "smtp/smtp_auth_login.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace larkpost::smtp {
namespace {

// A host name, whether the connection is encrypted, and an empty mechanism list. The Start steps
// below pass or fail on the first two.
const ServerInfo kLocalPlain{"localhost", false, {}};
const ServerInfo kRemotePlain{"mail.example.com", false, {}};
const ServerInfo kRemoteTls{"mail.example.com", true, {}};
const ServerInfo kOtherTls{"other.example.com", true, {}};

// The match is exact: a different case, a trailing dot, brackets, another loopback address, the
// long IPv6 form and the empty string all fail.
TEST(IsLocalhost, KnowsExactlyTheThreeLocalNames) {
  for (const char* name : {"localhost", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(isLocalhost(name));
  }
  for (const char* name :
       {"LOCALHOST", "localhost.", "127.0.0.2", "[::1]", "", "0:0:0:0:0:0:0:1"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(isLocalhost(name));
  }
}

// One call on a loginAuth and what it must give.
struct Step {
  const char* name;
  bool start;                           // Start, else Next
  ServerInfo server;                    // for Start
  bool more;                            // for Next
  // An empty error means the step must succeed. Otherwise it is the exact failure text expected.
  std::string error;                    // empty: success
  std::optional<std::string> response;  // for a successful Next
  // Checked after every step, failed or not. This shows that no failure moves the state.
  loginState state_after;
};

void RunStep(loginAuth& auth, const Step& s) {
  SCOPED_TRACE(s.name);
  if (s.start) {
    auto r = auth.Start(s.server);
    if (s.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->name, "LOGIN");
      EXPECT_FALSE(r->response.has_value());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), s.error);
    }
  } else {
    // The challenge text is always the same, because LOGIN never reads it. Only `more` decides the
    // outcome.
    auto r = auth.Next("ignored prompt", s.more);
    if (s.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // On the final success step the expected response is nullopt: nothing is answered to the
      // 235.
      EXPECT_EQ(*r, s.response);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), s.error);
    }
  }
  EXPECT_EQ(auth.state(), s.state_after);
}

TEST(LoginAuth, FollowsTheStateTable) {
  loginAuth auth("user", "secret", "mail.example.com");
  // All steps run in order on one object, so each step sees the state the previous ones left. The
  // "connection test comes first" step fails with "unencrypted connection" in state 1, not
  // "unexpected state", which shows the server check runs before the state check.
  const Step steps[] = {
      {"Next before Start", false, {}, true, "unexpected state", std::nullopt, 0},
      {"Next without challenge before Start",
       false,
       {},
       false,
       "unexpected state",
       std::nullopt,
       0},
      {"plain to a remote name", true, kRemotePlain, false, "unencrypted connection", std::nullopt,
       0},
      {"another host", true, kOtherTls, false, "wrong host name", std::nullopt, 0},
      {"start", true, kRemoteTls, false, "", std::nullopt, 1},
      {"start again", true, kRemoteTls, false, "unexpected state", std::nullopt, 1},
      {"connection test comes first", true, kRemotePlain, false, "unencrypted connection",
       std::nullopt, 1},
      {"success before username",
       false,
       {},
       false,
       "unexpected lack of server challenge",
       std::nullopt,
       1},
      {"username", false, {}, true, "", "user", 2},
      {"success before password",
       false,
       {},
       false,
       "unexpected lack of server challenge",
       std::nullopt,
       2},
      {"password", false, {}, true, "", "secret", 3},
      // A server still waiting after the password must not be taken for done.
      {"third challenge", false, {}, true, "unexpected server challenge", std::nullopt, 3},
      {"success", false, {}, false, "", std::nullopt, 3},
      {"start when finished", true, kRemoteTls, false, "unexpected state", std::nullopt, 3},
  };
  for (const Step& s : steps) RunStep(auth, s);
}

TEST(LoginAuth, RunsUnencryptedOnlyToLocalNames) {
  for (const char* host : {"localhost", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    // The host given to the mechanism and the server's name are the same local name. That lets an
    // unencrypted Start pass.
    loginAuth auth("u", "p", host);
    EXPECT_TRUE(auth.Start(ServerInfo{host, false, {}}).ok());
  }
  loginAuth local("u", "p", "localhost");
  EXPECT_TRUE(local.Start(kLocalPlain).ok());
}

TEST(LoginAuth, EmptyCredentialsAreEmptyResponses) {
  loginAuth auth("", "", "localhost");
  ASSERT_TRUE(auth.Start(kLocalPlain).ok());
  auto user = auth.Next("", true);
  ASSERT_TRUE(user.ok());
  // An empty credential is an empty answer, not a missing one, so the server still receives a
  // reply to each challenge.
  EXPECT_EQ(*user, std::optional<std::string>(""));
  auto pass = auth.Next("", true);
  ASSERT_TRUE(pass.ok());
  EXPECT_EQ(*pass, std::optional<std::string>(""));
}

}  // namespace
}  // namespace larkpost::smtp
