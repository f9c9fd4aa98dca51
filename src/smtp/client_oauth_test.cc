// Logging in with an OAuth 2.0 access token over a scripted fake server:
// which mechanism, the initial response byte for byte, where a long one
// goes, a refused token, the token request before the connection, and
// tokens kept out of the log.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mime/base64.h"
#include "smtp/client.h"
#include "smtp/smtp_auth_oauth.h"
#include "testing/send_mail_harness.h"
#include "testing/temp_dir.h"

namespace larkpost::smtp {
namespace {

using testing::EhloReply;
using testing::kGreeting;
using testing::SendMailHarness;
using testing::TestMail;

// The tests search the server's input, the log and the results for this text, both whole and in
// pieces.
const std::string kToken = "ya29.a0AfB_byC-token";
const std::string kBye = "221 2.0.0 bye\r\n";
// What a server that takes the token and the message answers after AUTH.
const std::vector<std::string> kDelivery = {"235 2.7.0 ok\r\n", "250 ok\r\n", "250 ok\r\n",
                                            "354 go\r\n", "250 2.0.0 queued as 4F2A\r\n", kBye};

// A harness logging in with `token` instead of a password.
void UseToken(SendMailHarness& h, const std::string& token, const std::string& mechanism = "") {
  // The password is cleared so that every test authenticates with the token alone.
  h.config.Password.clear();
  // With a non-empty Token that token is sent as it is. The tests that pass an empty one set a
  // TokenURL so that the client requests a token before it connects.
  h.config.OAuth2.Enabled = true;
  h.config.OAuth2.Token = token;
  // An empty mechanism leaves the choice to the client; a configured name is matched without
  // regard to case.
  h.config.OAuth2.Mechanism = mechanism;
}

// The client's lines after its EHLO, up to MAIL FROM or the end.
std::vector<std::string> AuthLines(const std::string& written) {
  std::vector<std::string> lines;
  size_t at = written.find("EHLO localhost\r\n");
  if (at == std::string::npos) return lines;
  // Lines start after the greeting; "EHLO localhost\r\n" is 16 bytes.
  at += 16;
  while (at < written.size()) {
    size_t end = written.find("\r\n", at);
    // A last fragment without CR LF is still taken as a line, so a truncated write shows up
    // instead of being lost.
    if (end == std::string::npos) end = written.size();
    std::string line = written.substr(at, end - at);
    // Stopping at MAIL FROM leaves the delivery out. After a refusal there is no MAIL line, so the
    // lines run to the end and include QUIT, which the refusal cases list in their answers.
    if (line.starts_with("MAIL FROM:")) break;
    lines.push_back(line);
    // end + 2 steps over CR LF; after a last fragment it passes the size and ends the loop.
    at = end + 2;
  }
  return lines;
}

// A marker is returned instead of failing, so an undecodable response shows as a plain mismatch
// against the expected text.
std::string Decoded(std::string_view base64) {
  auto decoded = mime::DecodeBase64(base64);
  return decoded.ok() ? *decoded : "(not base64)";
}

TEST(SendMailOAuth, ChoosesTheMechanismAndSendsTheTokenInItsInitialResponse) {
  // The OAUTHBEARER response of RFC 7628: the GS2 header "n,a=<user>,", then the host, port and
  // auth pairs, each ended by ^A, and one more ^A. Host and port are those the harness dials.
  const std::string bearer =
      "n,a=user,\x01host=localhost\x01port=25\x01" "auth=Bearer " + kToken + "\x01\x01";
  // XOAUTH2 has no GS2 header and no host or port, only the user and auth pairs, ended by the same
  // ^A pair.
  const std::string xoauth2 = "user=user\x01" "auth=Bearer " + kToken + "\x01\x01";
  struct Case {
    const char* name;
    std::string offered;    // the EHLO line
    std::string configured;  // smtp.oauth2.mechanism
    std::string username;
    std::string mechanism;  // on the AUTH line
    std::string response;   // decoded
  };
  // When both token mechanisms are offered, OAUTHBEARER wins whatever the server's order. A
  // configured name overrides that and is matched without regard to case.
  const Case cases[] = {
      {"both offered: OAUTHBEARER, whatever the server's order", "AUTH XOAUTH2 PLAIN OAUTHBEARER",
       "", "user", "OAUTHBEARER", bearer},
      {"only XOAUTH2 offered", "AUTH LOGIN PLAIN XOAUTH2", "", "user", "XOAUTH2", xoauth2},
      {"names in lower case", "auth xoauth2 oauthbearer", "", "user", "OAUTHBEARER", bearer},
      {"XOAUTH2 configured, both offered", "AUTH OAUTHBEARER XOAUTH2", "xoauth2", "user",
       "XOAUTH2", xoauth2},
      {"OAUTHBEARER configured", "AUTH OAUTHBEARER XOAUTH2", "OAuthBearer", "user",
       "OAUTHBEARER", bearer},
      // RFC 7628: the user name is a saslname, with "," and "=" escaped.
      {"comma and equals sign in the user name", "AUTH OAUTHBEARER", "", "a,b=c@example.com",
       "OAUTHBEARER",
       "n,a=a=2Cb=3Dc@example.com,\x01host=localhost\x01port=25\x01" "auth=Bearer " + kToken +
           "\x01\x01"},
      {"XOAUTH2 takes the user name as it is", "AUTH XOAUTH2", "", "a,b=c@example.com", "XOAUTH2",
       "user=a,b=c@example.com\x01" "auth=Bearer " + kToken + "\x01\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    UseToken(h, kToken, c.configured);
    h.config.Username = c.username;
    h.server.Send(kGreeting).Send(EhloReply({"8BITMIME", c.offered}));
    for (const std::string& r : kDelivery) h.server.Send(r);
    base::Status st = h.Send(TestMail());
    ASSERT_TRUE(st.ok()) << st.message();
    const std::vector<std::string> lines = AuthLines(h.server.written);
    // Exactly one line is expected: the token travels as the initial response on the AUTH line,
    // and the 235 ends the exchange with no challenge.
    ASSERT_EQ(lines.size(), 1u) << h.server.written;
    const std::string prefix = "AUTH " + c.mechanism + " ";
    ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
    // Only the base64 after "AUTH <mechanism> " is decoded, so the command and the response's
    // content are checked apart.
    EXPECT_EQ(Decoded(lines[0].substr(prefix.size())), c.response);
    EXPECT_TRUE(h.Logged("Authenticating using mechanism \"" + c.mechanism + "\""));
  }
}

// A server that offers only password mechanisms, or lacks the configured token mechanism, gets no
// AUTH line. The client falls back neither to PLAIN nor to the other token mechanism.
TEST(SendMailOAuth, NoCommonMechanismSendsNoAuthLine) {
  struct Case {
    const char* name;
    std::string offered;
    std::string configured;
    std::string listed;
  };
  const Case cases[] = {
      {"passwords only", "AUTH PLAIN LOGIN", "", "PLAIN LOGIN"},
      {"the configured one missing", "AUTH XOAUTH2 PLAIN", "OAUTHBEARER", "XOAUTH2 PLAIN"},
      {"no AUTH at all", "SIZE 1000", "", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    UseToken(h, kToken, c.configured);
    h.server.Send(kGreeting).Send(EhloReply({c.offered})).Send(kBye);
    EXPECT_EQ(h.Send(TestMail()).message(),
              "SMTP error (during auth): the server offers no supported mechanism (offered: " +
                  c.listed + ")");
    // Nothing but EHLO and QUIT goes out, so neither the token nor an AUTH line reaches the
    // server.
    EXPECT_EQ(h.server.written, "EHLO localhost\r\nQUIT\r\n");
  }
}

// RFC 4954 section 4: the AUTH line, CR LF included, is at most 512 octets;
// a longer initial response goes after the server's empty challenge.
TEST(SendMailOAuth, AnInitialResponseThatWouldMakeTheLineTooLongWaitsForThe334) {
  struct Case {
    const char* name;
    size_t token_size;
    bool deferred;
  };
  // "AUTH XOAUTH2 " and CR LF are 15 octets; the response of a token of 348
  // bytes is 372 bytes, 496 in base64: 511 octets. One byte more is 500 in
  // base64, 515 octets.
  const Case cases[] = {
      {"511 octets", 348, false},
      {"515 octets", 349, true},
      {"a token of 2 KB and more", 2500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A token of repeated 't' of the given length gives responses of exactly the sizes worked out
    // above.
    const std::string token(c.token_size, 't');
    // The expected response is the base64 of the XOAUTH2 response for the harness user and this
    // token.
    const std::string response = mime::EncodeBase64(XOAuth2Response("user", token));
    SendMailHarness h;
    UseToken(h, token);
    h.server.Send(kGreeting).Send(EhloReply({"AUTH XOAUTH2"}));
    // In the deferred cases the server must send an empty 334 before the client writes the
    // response. In the 511-octet case the script holds no such reply, so a deferral would break
    // the exchange.
    if (c.deferred) h.server.Send("334 \r\n");
    for (const std::string& r : kDelivery) h.server.Send(r);
    base::Status st = h.Send(TestMail());
    ASSERT_TRUE(st.ok()) << st.message();
    const std::vector<std::string> want =
        c.deferred ? std::vector<std::string>{"AUTH XOAUTH2", response}
                   : std::vector<std::string>{"AUTH XOAUTH2 " + response};
    const std::vector<std::string> lines = AuthLines(h.server.written);
    // A deferred response means a bare "AUTH XOAUTH2" followed by the response alone on the next
    // line; otherwise both sit on one line.
    EXPECT_EQ(lines, want);
    // The response line after a 334 is not a command: RFC 4954 lets it be
    // longer.
    ASSERT_FALSE(lines.empty());
    // The first line is always the command: in the 348-byte case it is 13 + 496 = 509 bytes, 511
    // with CR LF, and the deferred ones are 12 bytes, the response having moved to its own line.
    EXPECT_LE(lines[0].size() + 2, 512u);
  }
}

// A server that refuses the token first sends its reasons as a base64 JSON
// challenge, waits for the client's answer, then gives its final reply.
TEST(SendMailOAuth, ARefusedTokenIsAnsweredAsTheMechanismRequiresAndReportedWithItsStatus) {
  // A challenge is the JSON encoded in base64 after "334 ", as a refusing server sends it.
  auto challenge = [](const std::string& json) { return "334 " + mime::EncodeBase64(json) + "\r\n"; };
  const std::string google =
      R"({"status":"401","schemes":"bearer","scope":"https://mail.google.com/"})";
  const std::string refused = "535 5.7.8 Username and Password not accepted\r\n";
  struct Case {
    const char* name;
    std::string mechanism;
    std::vector<std::string> replies;
    std::vector<std::string> answers;  // the client's lines after the AUTH line
    std::string result;
  };
  // XOAUTH2 answers the challenge with an empty line and OAUTHBEARER with a one-byte response. The
  // status shown comes from the JSON's status field, whether string or number, and is left out
  // when the text is not JSON or the value holds a line break.
  const Case cases[] = {
      {"XOAUTH2: an empty line", "XOAUTH2", {challenge(google), refused, kBye}, {"", "QUIT"},
       "SMTP error (during auth): 535 5.7.8 Username and Password not accepted (token refused: "
       "status 401)"},
      {"OAUTHBEARER: ^A", "OAUTHBEARER",
       {challenge(R"({"status":"invalid_token","scope":"x"})"), refused, kBye}, {"AQ==", "QUIT"},
       "SMTP error (during auth): 535 5.7.8 Username and Password not accepted (token refused: "
       "status invalid_token)"},
      {"a numeric status", "XOAUTH2", {challenge(R"({"status":400})"), refused, kBye},
       {"", "QUIT"},
       "SMTP error (during auth): 535 5.7.8 Username and Password not accepted (token refused: "
       "status 400)"},
      {"no usable status", "XOAUTH2", {challenge("not json"), refused, kBye}, {"", "QUIT"},
       "SMTP error (during auth): 535 5.7.8 Username and Password not accepted (token refused)"},
      {"a status with a line break is not shown", "XOAUTH2",
       {challenge("{\"status\":\"40\\r\\n1\"}"), refused, kBye}, {"", "QUIT"},
       "SMTP error (during auth): 535 5.7.8 Username and Password not accepted (token refused)"},
      {"refused at once", "XOAUTH2", {"535 5.7.3 Authentication unsuccessful\r\n", kBye}, {"QUIT"},
       "SMTP error (during auth): 535 5.7.3 Authentication unsuccessful"},
      // A second challenge is more than either mechanism answers: the
      // exchange is cancelled.
      {"challenged again", "XOAUTH2", {challenge(google), challenge(google), "501 5.7.0 ok\r\n", kBye},
       {"", "*", "QUIT"}, "SMTP error (during auth): unexpected server challenge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    UseToken(h, kToken);
    h.server.Send(kGreeting).Send(EhloReply({"AUTH " + c.mechanism}));
    for (const std::string& r : c.replies) h.server.Send(r);
    // The result appends the status from the challenge to the server's final 535 reply.
    EXPECT_EQ(h.Send(TestMail()).message(), c.result);
    std::vector<std::string> lines = AuthLines(h.server.written);
    ASSERT_FALSE(lines.empty());
    // The first line is the AUTH command with its initial response, hence the trailing blank in
    // the prefix.
    EXPECT_TRUE(lines[0].starts_with("AUTH " + c.mechanism + " "));
    // What remains are the client's answers to challenges, then QUIT.
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.answers);
    // Every reply must be read, including the final refusal and the 221.
    EXPECT_TRUE(h.server.ScriptUsedUp());
  }
}

// With a Host other than localhost on this unencrypted connection, the client refuses before
// writing any AUTH line. With the default host, the same plain connection carried the token in the
// tests above.
TEST(SendMailOAuth, TheTokenIsNeverSentInTheClearToAnotherMachine) {
  SendMailHarness h;
  UseToken(h, kToken);
  h.config.Host = "mx.example.com";
  h.server.Send(kGreeting).Send(EhloReply({"AUTH XOAUTH2"})).Send(kBye);
  EXPECT_EQ(h.Send(TestMail()).message(), "SMTP error (during auth): unencrypted connection");
  EXPECT_EQ(h.server.written.find(kToken), std::string::npos);
  // Not even the AUTH command goes out, so the refusal comes before the mechanism exchange starts.
  EXPECT_EQ(h.server.written.find("AUTH"), std::string::npos);
}

// Servers that echo what they got, into a refusal and into the acceptance
// of the message, split over reply lines too.
TEST(SendMailOAuth, AnEchoedTokenNeverReachesTheLogOrTheResult) {
  const std::string xoauth2 = mime::EncodeBase64(XOAuth2Response("user", kToken));
  // The token itself and the base64 response it travels in on the AUTH line.
  const std::vector<std::string> secrets = {kToken, xoauth2};
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    bool ok;
  };
  const Case cases[] = {
      {"the response echoed in the refusal",
       {"535 5.7.8 bad token in AUTH XOAUTH2 " + xoauth2 + "\r\n", kBye}, false},
      {"the token split over two lines of the refusal",
       {"535-5.7.8 bad token " + kToken.substr(0, 7) + "\r\n535 " + kToken.substr(7) + "\r\n",
        kBye},
       false},
      {"the token in the acceptance",
       {"235 2.7.0 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
        "250 2.0.0 queued for " + kToken + "\r\n", kBye},
       true},
      {"the token in a refusal of the message",
       {"235 2.7.0 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
        "554 5.7.1 we do not take mail from " + kToken + "\r\n", kBye},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    UseToken(h, kToken);
    h.server.Send(kGreeting).Send(EhloReply({"AUTH XOAUTH2"}));
    for (const std::string& r : c.replies) h.server.Send(r);
    base::Status st = h.Send(TestMail());
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    // The log and the returned message are searched as one text; for an accepted send the echo can
    // only have reached the log.
    const std::string shown = h.log_out.data + st.message();
    for (const std::string& secret : secrets) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    }
    // Requiring "[redacted]" shows that the reply was kept with the secret cut out, rather than
    // its text being dropped.
    EXPECT_NE(shown.find("[redacted]"), std::string::npos) << shown;
  }
}

TEST(SendMailOAuth, TheTokenRequestComesBeforeTheConnection) {
  SendMailHarness h;
  // An empty token makes the client fetch one from TokenURL with the configured client and refresh
  // token.
  UseToken(h, "");
  h.config.OAuth2.TokenURL = "https://login.example.com/tenant/oauth2/v2.0/token";
  h.config.OAuth2.ClientID = "client-id";
  h.config.OAuth2.ClientSecret = "client-secret";
  h.config.OAuth2.RefreshToken = "refresh-1";
  h.config.OAuth2.Scope = "https://outlook.office.com/SMTP.Send offline_access";
  h.config.Timeout = 7;
  // The fake endpoint returns kToken and no new refresh token, so nothing needs storing.
  h.token = [](const oauth2::TokenRequest&) -> base::Result<oauth2::TokenReply> {
    return oauth2::TokenReply{.access_token = kToken, .refresh_token = ""};
  };
  h.server.Send(kGreeting).Send(EhloReply({"AUTH XOAUTH2"}));
  for (const std::string& r : kDelivery) h.server.Send(r);
  base::Status st = h.Send(TestMail());
  ASSERT_TRUE(st.ok()) << st.message();
  // h.dialed records the token request and each connection in order. The token comes first, so a
  // failed request costs no connection.
  EXPECT_EQ(h.dialed, (std::vector<std::string>{
                          "token https://login.example.com/tenant/oauth2/v2.0/token",
                          "tcp localhost:25"}));
  ASSERT_EQ(h.token_requests.size(), 1u);
  const oauth2::TokenRequest& request = h.token_requests[0];
  EXPECT_EQ(request.client_id, "client-id");
  EXPECT_EQ(request.client_secret, "client-secret");
  EXPECT_EQ(request.refresh_token, "refresh-1");
  EXPECT_EQ(request.scope, "https://outlook.office.com/SMTP.Send offline_access");
  // The 7-second Timeout bounds the token request too, as both its connect limit and its whole
  // limit.
  EXPECT_EQ(h.token_limits[0].connect, std::chrono::seconds(7));
  EXPECT_EQ(h.token_limits[0].whole, std::chrono::seconds(7));
  const std::vector<std::string> lines = AuthLines(h.server.written);
  ASSERT_EQ(lines.size(), 1u);
  // The fetched token, not the empty configured one, is what the AUTH line carries.
  EXPECT_EQ(lines[0], "AUTH XOAUTH2 " + mime::EncodeBase64(XOAuth2Response("user", kToken)));
}

TEST(SendMailOAuth, AFailedTokenRequestEndsTheSendBeforeAnyConnection) {
  // A plain and a transient failure kind are both passed through unchanged, so a caller can still
  // tell whether a retry may help.
  for (auto kind : {base::Status::Kind::kOther, base::Status::Kind::kTransient}) {
    SendMailHarness h;
    UseToken(h, "");
    h.config.OAuth2.TokenURL = "https://login.example.com/token";
    h.config.OAuth2.ClientID = "id";
    h.token = [kind](const oauth2::TokenRequest&) -> base::Result<oauth2::TokenReply> {
      return base::Status::Error(
          "OAuth 2.0 token request to \"login.example.com\" failed: HTTP 400: invalid_grant",
          kind);
    };
    base::Status st = h.Send(TestMail());
    EXPECT_EQ(st.message(),
              "OAuth 2.0 token request to \"login.example.com\" failed: HTTP 400: invalid_grant");
    EXPECT_EQ(st.kind(), kind);
    // Only the token request was made, and no dial followed it.
    EXPECT_EQ(h.dialed, std::vector<std::string>{"token https://login.example.com/token"});
    EXPECT_TRUE(h.server.written.empty());
  }
}

// The endpoint may revoke the refresh token it replaced: the new one must be
// kept for the next run. Failing to keep it is worth a warning, not the
// message.
TEST(SendMailOAuth, ARotatedRefreshTokenReplacesTheStoredOne) {
  // The temporary folder gives a writable path, and a subfolder that does not exist in it gives
  // one where storing fails.
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string file;
    bool stored;
  };
  const Case cases[] = {
      {"stored", dir.path() + "/refresh-token", true},
      {"a folder that is not there", dir.path() + "/missing/refresh-token", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    UseToken(h, "");
    h.config.OAuth2.TokenURL = "https://login.example.com/token";
    h.config.OAuth2.ClientID = "id";
    h.config.OAuth2.RefreshToken = "refresh-old";
    // A rotated refresh token is written to this file.
    h.config.OAuth2.RefreshTokenFile = c.file;
    h.token = [](const oauth2::TokenRequest&) -> base::Result<oauth2::TokenReply> {
      return oauth2::TokenReply{.access_token = kToken, .refresh_token = "refresh-new"};
    };
    h.server.Send(kGreeting).Send(EhloReply({"AUTH XOAUTH2"}));
    for (const std::string& r : kDelivery) h.server.Send(r);
    base::Status st = h.Send(TestMail());
    ASSERT_TRUE(st.ok()) << st.message();
    if (c.stored) {
      // The file holds the new token followed by a newline.
      EXPECT_EQ(testing::ReadFile(c.file), "refresh-new\n");
    } else {
      // Failing to store the token gives this warning, naming the file, while the send still
      // succeeds, as asserted above.
      EXPECT_TRUE(h.Logged("warning Could not store the new OAuth 2.0 refresh token in \"" +
                           c.file + "\""))
          << h.log_out.data;
    }
    // Neither the old nor the new refresh token may appear in the log, whether or not storing
    // worked.
    EXPECT_EQ(h.log_out.data.find("refresh-new"), std::string::npos);
    EXPECT_EQ(h.log_out.data.find("refresh-old"), std::string::npos);
  }
}

}  // namespace
}  // namespace larkpost::smtp
