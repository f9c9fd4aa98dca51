// The AUTH exchange of SendMail over a scripted fake server: mechanism
// choice, PLAIN and LOGIN byte for byte, every way it fails, and credentials
// kept out of the log.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mime/base64.h"
#include "smtp/client.h"
#include "testing/send_mail_harness.h"

namespace larkpost::smtp {
namespace {

using testing::EhloReply;
using testing::SendMailHarness;

using testing::kAuthPlainLine;
using testing::kGreeting;
using testing::TestMail;
// The LOGIN exchange as the client writes it when nothing fails: the bare AUTH LOGIN command, then
// one base64 line for the user name and one for the password, each answering a 334 prompt. The
// empty-user-name case below shows that the first of the two lines is the user name.
constexpr const char* kAuthLoginLines = "AUTH LOGIN\r\ndXNlcg==\r\nc2VjcmV0\r\n";

// Everything the client sends between its EHLO and its MAIL line.
std::string AuthPart(const std::string& written) {
  // Only the part between the client's greeting and its first MAIL line is kept, so each case
  // compares the authentication commands without the delivery around them.
  size_t begin = written.find("EHLO localhost\r\n");
  size_t end = written.find("MAIL FROM:");
  // With no EHLO in the output the whole text is returned, so a mismatch shows everything the
  // client wrote rather than an empty string.
  if (begin == std::string::npos) return written;
  // 16 is the length of "EHLO localhost\r\n": 4 for EHLO, 1 for the blank, 9 for localhost and 2
  // for CR LF.
  begin += 16;
  // When no MAIL line follows, as after a refused AUTH, the cut runs to the end and keeps the
  // trailing QUIT, which the failure cases expect in their sent text.
  return written.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The client takes the first name it supports in the server's order, so LOGIN wins over PLAIN when
// listed first. Every case then refuses with 535, which keeps the exchange to one AUTH line
// followed by QUIT.
TEST(SendMailAuth, ChoosesTheMechanismByTheServersOrder) {
  struct Case {
    const char* name;
    std::string auth_line;  // the EHLO line advertising mechanisms
    std::string sent;       // the client's AUTH line
    std::string chosen;     // the debug line's name
  };
  const Case cases[] = {
      {"LOGIN first", "AUTH LOGIN PLAIN", "AUTH LOGIN\r\n", "LOGIN"},
      {"PLAIN first", "AUTH PLAIN LOGIN", kAuthPlainLine, "PLAIN"},
      {"unknown names skipped", "AUTH CRAM-MD5 DIGEST-MD5 LOGIN", "AUTH LOGIN\r\n", "LOGIN"},
      {"double blank gives an empty name", "AUTH  PLAIN", kAuthPlainLine, "PLAIN"},
      // RFC 5321 section 2.4 and RFC 4954: neither keyword nor names depend
      // on case.
      {"lower-case names", "AUTH login plain", "AUTH LOGIN\r\n", "LOGIN"},
      {"lower-case keyword", "auth PLAIN LOGIN", kAuthPlainLine, "PLAIN"},
      {"mixed case", "Auth Plain", kAuthPlainLine, "PLAIN"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the case name to every failing expectation of this pass, since all cases
    // share the same assertions.
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    // The AUTH line is the second EHLO keyword, after 8BITMIME, so it must be found among other
    // extensions.
    h.server.Send(kGreeting).Send(EhloReply({"8BITMIME", c.auth_line}));
    // 535 answers the AUTH line and 221 the QUIT. For LOGIN the refusal arrives where a 334 prompt
    // would, so no user name is ever written.
    h.server.Send("535 5.7.8 no\r\n").Send("221 bye\r\n");
    EXPECT_EQ(h.Send(TestMail()).message(), "SMTP error (during auth): 535 5.7.8 no");
    // The expected text is the AUTH line followed directly by QUIT, with no credential line and no
    // MAIL line.
    EXPECT_EQ(AuthPart(h.server.written), c.sent + "QUIT\r\n");
    // The debug line names the mechanism in upper case even when the server wrote it in lower
    // case, as the case-insensitive cases check.
    EXPECT_TRUE(
        h.Logged("smtp.MultiAuth.Start: Authenticating using mechanism \"" + c.chosen + "\""));
  }
}

// When no advertised name is usable, the client never writes AUTH. It reports what the server
// offered, or "none" when the AUTH keyword is missing or bare, and ends with QUIT.
TEST(SendMailAuth, NoSupportedMechanismSendsNoAuthLine) {
  struct Case {
    const char* name;
    std::vector<std::string> keywords;
    std::string offered;
  };
  const Case cases[] = {
      {"only unknown names", {"AUTH CRAM-MD5 XOAUTH2"}, "CRAM-MD5 XOAUTH2"},
      {"AUTH without names", {"AUTH"}, "none"},
      {"no AUTH keyword", {"8BITMIME"}, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    h.server.Send(kGreeting).Send(EhloReply(c.keywords)).Send("221 2.0.0 Bye\r\n");
    EXPECT_EQ(h.Send(TestMail()).message(),
              "SMTP error (during auth): the server offers no supported mechanism (offered: " +
                  c.offered + ")");
    // The whole output is compared, not just AuthPart: nothing but EHLO and QUIT may be written.
    EXPECT_EQ(h.server.written, "EHLO localhost\r\nQUIT\r\n");
    // The scripted 221 must have been read, so the client waited for the answer to its QUIT.
    EXPECT_TRUE(h.server.ScriptUsedUp());
    // A missing mechanism is a failure returned to the caller, not a logged error.
    EXPECT_FALSE(h.Logged("error "));
  }
}

// On success, the lines between EHLO and MAIL FROM must match byte for byte, so an extra blank, a
// missing CR LF or a wrong encoding fails.
TEST(SendMailAuth, SucceedingExchangesByteForByte) {
  struct Case {
    const char* name;
    std::string mechanisms;
    std::string username;
    std::vector<std::string> replies;
    std::string sent;
  };
  const Case cases[] = {
      {"PLAIN", "AUTH PLAIN", "user", {"235 2.7.0 Authentication successful\r\n"}, kAuthPlainLine},
      {"LOGIN",
       "AUTH LOGIN",
       "user",
       {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 2.7.0 ok\r\n"},
       kAuthLoginLines},
      {"LOGIN ignores the prompts' wording",
       "AUTH LOGIN",
       "user",
       {"334 UGFzc3dvcmQ6\r\n", "334 VXNlcm5hbWU6\r\n", "235 2.7.0 ok\r\n"},
       kAuthLoginLines},
      {"LOGIN with an empty user name sends an empty line",
       "AUTH LOGIN",
       "",
       {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 2.7.0 ok\r\n"},
       "AUTH LOGIN\r\n\r\nc2VjcmV0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    // The user name is set per case so that the empty name can be checked; the password stays the
    // harness default.
    h.config.Username = c.username;
    h.server.Send(kGreeting).Send(EhloReply({c.mechanisms}));
    // The mechanism's own replies follow the EHLO reply: PLAIN needs only the 235, while LOGIN
    // needs two 334 prompts first. The third case swaps the two prompts and still expects the same
    // lines, so the client answers by order, not by prompt text.
    for (const std::string& r : c.replies) h.server.Send(r);
    // After AUTH succeeds, the delivery replies follow: two 250 replies, then 354 for the data and
    // 250 once it is queued. The 221 answers QUIT.
    h.server.Send("250 ok\r\n").Send("250 ok\r\n").Send("354 go\r\n").Send("250 queued\r\n");
    h.server.Send("221 bye\r\n");
    base::Status st = h.Send(TestMail());
    EXPECT_TRUE(st.ok()) << st.message();
    // Here AuthPart stops at MAIL FROM, so the expected text holds no QUIT, unlike in the
    // refusals.
    EXPECT_EQ(AuthPart(h.server.written), c.sent);
  }
}

// The cancel line "*" goes out only while the server waits for an answer to
// its 334 (RFC 4954 section 4); after a final reply it would be a command of
// its own. QUIT goes out once, and the AUTH failure is the only error.
TEST(SendMailAuth, FailedExchanges) {
  struct Case {
    const char* name;
    std::string mechanisms;
    std::vector<std::string> replies;  // to the AUTH line and after it
    std::string result;
    std::string sent;           // between EHLO and the end
    bool closing_quit = false;  // the exchange ended without QUIT: the closing
                                // step sends it and logs its failure
  };
  // The 501 answers the client's "*", so the cases that cancel also consume it.
  const std::string cancelled = "501 5.7.0 cancelled\r\n";
  const std::string bye = "221 2.0.0 bye\r\n";
  // In "challenge not base64" the "!" follows 12 valid characters, which is byte 12 that the error
  // names. In "malformed reply" the line does not begin with a three-digit code, so it is reported
  // as short.
  const Case cases[] = {
      {"credentials refused", "AUTH PLAIN",
       {"535 5.7.8 Authentication credentials invalid\r\n", bye},
       "SMTP error (during auth): 535 5.7.8 Authentication credentials invalid",
       std::string(kAuthPlainLine) + "QUIT\r\n"},
      {"multi-line refusal", "AUTH PLAIN",
       {"535-5.7.8 Authentication failed\r\n535 5.7.8 see the admin\r\n", bye},
       "SMTP error (during auth): 535 5.7.8 Authentication failed / 5.7.8 see the admin",
       std::string(kAuthPlainLine) + "QUIT\r\n"},
      {"LOGIN password refused", "AUTH LOGIN",
       {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "535 5.7.8 no\r\n", bye},
       "SMTP error (during auth): 535 5.7.8 no", std::string(kAuthLoginLines) + "QUIT\r\n"},
      {"temporary failure", "AUTH PLAIN", {"454 4.7.0 try later\r\n", bye},
       "SMTP error (during auth): 454 4.7.0 try later", std::string(kAuthPlainLine) + "QUIT\r\n"},
      {"PLAIN challenged", "AUTH PLAIN", {"334 \r\n", cancelled, bye},
       "SMTP error (during auth): unexpected server challenge",
       std::string(kAuthPlainLine) + "*\r\nQUIT\r\n"},
      {"LOGIN challenged a third time", "AUTH LOGIN",
       {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "334 TW9yZT8=\r\n", cancelled, bye},
       "SMTP error (during auth): unexpected server challenge",
       std::string(kAuthLoginLines) + "*\r\nQUIT\r\n"},
      {"challenge not base64", "AUTH LOGIN", {"334 VXNlcm5hbWU6!\r\n", cancelled, bye},
       "SMTP error (during auth): illegal base64 data at input byte 12",
       "AUTH LOGIN\r\n*\r\nQUIT\r\n"},
      {"LOGIN told of success too early", "AUTH LOGIN",
       {"334 VXNlcm5hbWU6\r\n", "235 2.7.0 ok\r\n", bye},
       "SMTP error (during auth): unexpected lack of server challenge",
       "AUTH LOGIN\r\ndXNlcg==\r\nQUIT\r\n"},
      // The exchange itself sends nothing more; the closing QUIT follows.
      {"malformed reply",
       "AUTH PLAIN",
       {"2.7.0 ok\r\n"},
       "SMTP error (during auth): short response: 2.7.0 ok",
       std::string(kAuthPlainLine) + "QUIT\r\n",
       true},
      {"server gone",
       "AUTH LOGIN",
       {"334 VXNlcm5hbWU6\r\n"},
       "SMTP error (during auth): connection closed by server",
       "AUTH LOGIN\r\ndXNlcg==\r\nQUIT\r\n",
       true},
  };
  // Each case starts a fresh harness, so no state carries from one script to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    h.server.Send(kGreeting).Send(EhloReply({c.mechanisms}));
    for (const std::string& r : c.replies) h.server.Send(r);
    EXPECT_EQ(h.Send(TestMail()).message(), c.result);
    EXPECT_EQ(AuthPart(h.server.written), c.sent);
    // Every scripted reply must be read, including the 501 to a cancel and the 221 to QUIT, so the
    // client waited for each answer.
    EXPECT_TRUE(h.server.ScriptUsedUp());
    std::vector<std::string> errors;
    for (const std::string& line : h.LogLines()) {
      if (line.starts_with("error ")) errors.push_back(line);
    }
    // With no reply scripted for it, the closing QUIT after a malformed reply or a closed
    // connection fails, and that failure is logged once. The AUTH failure itself is only returned,
    // never logged as an error.
    EXPECT_EQ(errors.size(), c.closing_quit ? 1u : 0u);
    // The closing step's debug line appears only in those cases. Elsewhere QUIT came from the
    // exchange itself, and with the sent text this shows QUIT went out once.
    EXPECT_EQ(h.Logged("debug smtp.SendMail: Sending quit"), c.closing_quit);
  }
}

// Each case searches the log and the returned message for the raw password and for both base64
// forms the client sends, with servers that accept and with servers that echo the credentials
// whole or in pieces.
TEST(SendMailAuth, NoCredentialReachesTheLogOrTheResult) {
  const std::string password = "Tr0ub4dor&3-horse";
  // The PLAIN response is NUL, the user name, NUL and the password. With no authorization identity
  // it starts with the NUL.
  const std::string plain = std::string(1, '\0') + "user" + '\0' + password;
  // The raw password, the LOGIN password line and the PLAIN initial response: each is a form an
  // echo could carry.
  const std::vector<std::string> secrets = {password, mime::EncodeBase64(password), mime::EncodeBase64(plain)};
  struct Case {
    const char* name;
    std::string mechanisms;
    std::vector<std::string> replies;
    bool ok;
  };
  // Servers that echo what they got into their replies.
  const std::string echo_plain = "535 5.7.8 bad AUTH PLAIN " + mime::EncodeBase64(plain) + "\r\n";
  // The LOGIN echo carries the password twice, in base64 and raw, so both forms must be cut from
  // the same reply line.
  const std::string echo_login =
      "535 5.7.8 bad password " + mime::EncodeBase64(password) + " (" + password + ")\r\n";
  // ... and split what they echo over the lines of one reply.
  const std::string p64 = mime::EncodeBase64(plain);
  // p64 is cut at 12 and 22 into three reply lines, so no single line holds the whole response.
  // Only the joining of the lines brings it back together, and the redaction must hold for that
  // joined text.
  const std::string split_plain = "535-5.7.8 bad AUTH PLAIN " + p64.substr(0, 12) + "\r\n535-" +
                                  p64.substr(12, 10) + "\r\n535 " + p64.substr(22) + "\r\n";
  const std::string w64 = mime::EncodeBase64(password);
  // The same check for LOGIN: the base64 password is cut after 5 characters, across two reply
  // lines.
  const std::string split_login = "535-5.7.8 bad password " + w64.substr(0, 5) + "\r\n535 " +
                                  w64.substr(5) + "\r\n";
  // The accepted cases script the full delivery. In "PLAIN response echoed" the QUIT is answered
  // with a 500 carrying the raw password, so the reply to QUIT must be cut out too.
  const Case cases[] = {
      {"PLAIN accepted",
       "AUTH PLAIN",
       {"235 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n"},
       true},
      {"LOGIN accepted",
       "AUTH LOGIN",
       {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n", "250 ok\r\n", "250 ok\r\n",
        "354 go\r\n", "250 queued\r\n", "221 bye\r\n"},
       true},
      {"PLAIN response echoed",
       "AUTH PLAIN",
       {echo_plain, "500 " + password + "\r\n"},
       false},
      {"LOGIN password echoed",
       "AUTH LOGIN",
       {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", echo_login, "221 bye\r\n"},
       false},
      {"PLAIN response split over three reply lines",
       "AUTH PLAIN",
       {split_plain, "221 bye\r\n"},
       false},
      {"LOGIN password split over two reply lines",
       "AUTH LOGIN",
       {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", split_login, "221 bye\r\n"},
       false},
  };
  // The texts with the joins of reply lines taken out.
  auto joined = [](std::string text) {
    // Multi-line replies are shown joined with " / ". Removing every separator turns "bad AUTH
    // PLAIN <first 12> / <next 10> / <rest>" back into the contiguous response, so a split secret
    // is found.
    for (size_t at; (at = text.find(" / ")) != std::string::npos;) text.erase(at, 3);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    h.config.Password = password;
    h.server.Send(kGreeting).Send(EhloReply({c.mechanisms}));
    for (const std::string& r : c.replies) h.server.Send(r);
    base::Status st = h.Send(TestMail());
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    // An empty log would pass the searches trivially, so it must hold something.
    ASSERT_FALSE(h.log_out.data.empty());
    for (const std::string& secret : secrets) {
      // Both the log and the message go through joined, so a secret split across reply lines is
      // found as well as a whole one.
      EXPECT_EQ(joined(h.log_out.data).find(secret), std::string::npos) << h.log_out.data;
      EXPECT_EQ(joined(st.message()).find(secret), std::string::npos) << st.message();
    }
    if (!c.ok) {
      // A refusal still reports the server's 535 text, with only the secret replaced by
      // "[redacted]" instead of the reply being dropped.
      EXPECT_NE(st.message().find("SMTP error (during auth): 535 5.7.8 bad"), std::string::npos);
      EXPECT_NE(st.message().find("[redacted]"), std::string::npos) << st.message();
    }
  }
}

// A server may know the password before it is sent (it is the server's
// account) and show it in any reply, the greeting too. What the client shows
// of a reply has it cut out; what it reads of the protocol is the reply as
// sent, so a password that is also a keyword changes nothing of the dialogue.
TEST(SendMailAuth, ASecretInAnyReplyIsCutOutOfWhatIsShownNotOutOfWhatIsRead) {
  {
    SCOPED_TRACE("in the greeting");
    SendMailHarness h;
    h.config.Password = "Tr0ub4dor&3-horse";
    // The password sits in a 421 greeting, before any credential is sent, and the dial error still
    // shows the greeting with it replaced.
    h.server.Send("421 4.3.2 not for Tr0ub4dor&3-horse today\r\n");
    EXPECT_EQ(h.Send(TestMail()).message(),
              "SMTP dial error: 421 4.3.2 not for [redacted] today");
  }
  {
    SCOPED_TRACE("in the mechanisms offered");
    SendMailHarness h;
    h.config.Password = "Tr0ub4dor&3-horse";
    // Here the password appears as an advertised mechanism name. The offered list in the error is
    // shown redacted, and since CRAM-MD5 is not supported, no AUTH line is sent.
    h.server.Send(kGreeting).Send(EhloReply({"AUTH CRAM-MD5 Tr0ub4dor&3-horse"})).Send("221 bye\r\n");
    EXPECT_EQ(h.Send(TestMail()).message(),
              "SMTP error (during auth): the server offers no supported mechanism (offered: "
              "CRAM-MD5 [redacted])");
  }
  {
    SCOPED_TRACE("a password that is also a keyword");
    SendMailHarness h;
    // The password equals the mechanism name, and the EHLO offers AUTH PLAIN, so choosing a
    // mechanism from the redacted text would find none.
    h.config.Password = "PLAIN";
    h.server.Send(kGreeting).Send(EhloReply({"SIZE 1000", "AUTH PLAIN"}));
    // 235 accepts the login and 550 refuses the MAIL line. The reported reply has PLAIN cut out
    // because it is the password.
    h.server.Send("235 ok\r\n").Send("550 5.7.1 no PLAIN senders\r\n").Send("221 bye\r\n");
    EXPECT_EQ(h.Send(TestMail()).message(),
              "SMTP error (during mail from): 550 5.7.1 no [redacted] senders");
    // The AUTH line carries the base64 of the 11 bytes NUL, "user", NUL, "PLAIN" (1 + 4 + 1 + 5),
    // showing that PLAIN was chosen from the reply as sent.
    EXPECT_NE(h.server.written.find("AUTH PLAIN " + mime::EncodeBase64(std::string("\0user\0PLAIN", 11))),
              std::string::npos)
        << h.server.written;
    // The MAIL line carries a SIZE parameter, so the SIZE keyword of the same raw EHLO reply was
    // read as well.
    EXPECT_NE(h.server.written.find(" SIZE=22\r\n"), std::string::npos) << h.server.written;
  }
}

}  // namespace
}  // namespace larkpost::smtp
