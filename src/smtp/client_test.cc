// Whole SMTP dialogues of SendMail over a scripted fake server: the three
// connection modes, the envelope, the data, the closing steps and the result.

#include "smtp/client.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/send_mail_harness.h"

namespace larkpost::smtp {
namespace {

using testing::EhloReply;
using testing::kMessage;
using testing::SendMailHarness;

using testing::kAuthPlainLine;
using testing::kGreeting;
using testing::TestMail;

// The script of a successful plain send of TestMail() after the greeting and
// EHLO, and the bytes the client sends for it after its EHLO.
void ScriptAfterEhlo(testing::FakeServer& server) {
  // One reply per client step in the order SendMail takes them: AUTH accepted, MAIL accepted, one
  // RCPT accepted, 354 to DATA, the 250 verdict after the end of the data, and 221 to QUIT. Only
  // one RCPT reply is scripted, so a mail with more recipients would run the script dry one reply
  // early.
  server.Send("235 2.7.0 Authentication successful\r\n")
      .Send("250 2.1.0 Ok\r\n")
      .Send("250 2.1.5 Ok\r\n")
      .Send("354 End data with <CR><LF>.<CR><LF>\r\n")
      .Send("250 2.0.0 Ok: queued as 1234\r\n")
      .Send("221 2.0.0 Bye\r\n");
}
std::string WireAfterEhlo(const std::string& mail_suffix = "") {
  return std::string(kAuthPlainLine) + "MAIL FROM:<from@example.com>" + mail_suffix +
         "\r\nRCPT TO:<to@example.com>\r\nDATA\r\n" + kMessage + ".\r\nQUIT\r\n";
}

// Default harness settings: host localhost, port 25, no TLS. Each step is checked three ways: the
// exact bytes written, the dial record and the debug log.
TEST(SendMail, PlainModeToLocalhost) {
  SendMailHarness h;
  // PLAIN is listed before LOGIN and is the mechanism the log names; 8BITMIME makes MAIL carry
  // BODY=8BITMIME.
  h.server.Send(kGreeting).Send(EhloReply({"PIPELINING", "8BITMIME", "AUTH PLAIN LOGIN"}));
  ScriptAfterEhlo(h.server);
  Mail mail = TestMail();

  base::Status st = h.Send(mail);
  ASSERT_TRUE(st.ok()) << st.message();
  // The whole byte stream is compared as one string, so this checks order too and that no extra
  // command was sent.
  EXPECT_EQ(h.server.written, "EHLO localhost\r\n" + WireAfterEhlo(" BODY=8BITMIME"));
  // Plain dials are recorded as "tcp host:port"; TLS dials also carry the server name (see the
  // implicit-TLS test).
  EXPECT_EQ(h.dialed, std::vector<std::string>{"tcp localhost:25"});
  EXPECT_TRUE(h.server.closed);
  // Every scripted reply was read: the client neither stopped early nor waited for more.
  EXPECT_TRUE(h.server.ScriptUsedUp());
  // npos means the fake server never began a STARTTLS handshake.
  EXPECT_EQ(h.server.tls_started_at, std::string::npos);
  EXPECT_EQ(h.config.tlsClientConfig, nullptr);  // never built in plain mode
  // The acceptance line names the harness's fixed Message-ID, the attachment count, the declared
  // size (22) and the server's verdict text.
  EXPECT_EQ(h.LogLines(),
            (std::vector<std::string>{
                "debug smtp.SendMail: Opening unencrypted connection to SMTP host \"localhost:25\"",
                "debug smtp.SendMail: Starting authentication",
                "debug smtp.MultiAuth.Start: Authenticating using mechanism \"PLAIN\"",
                "debug smtp.SendMail: Sending mail from \"from@example.com\"",
                "debug smtp.SendMail: Sending rcpt to \"to@example.com\"",
                "debug smtp.SendMail: Sending data",
                "debug smtp.SendMail: Closing data writer",
                "debug smtp.SendMail: Message <0123456789abcdef0123456789abcdef@example.com> "
                "with 0 attachments (22 bytes) accepted: 250 2.0.0 Ok: queued as 1234",
                "debug smtp.SendMail: Sending quit",
            }));
}

// The verdict is logged on one line. A multi-line reply is joined with " / " and keeps only the
// first line's code. Control characters are escaped, so a reply cannot start a forged log line.
// The configured password is replaced by "[redacted]".
TEST(SendMail, AcceptanceLineHoldsTheServersWholeReplyOnOneLine) {
  struct Case {
    const char* name;
    std::string verdict;
    std::string logged;  // after "accepted: "
  } cases[] = {
      {"one line", "250 2.0.0 Ok: queued as 4F3A2C1\r\n", "250 2.0.0 Ok: queued as 4F3A2C1"},
      {"several lines", "250-2.0.0 Ok\r\n250 queued as 7\r\n", "250 2.0.0 Ok / queued as 7"},
      {"control characters", "250 ok\x1b[2J\r[info] forged\r\n",
       "250 ok\\x1b[2J\\r[info] forged"},
      {"the password echoed", "250 queued secret for user\r\n", "250 queued [redacted] for user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    // Eight replies in all: greeting, EHLO, AUTH, MAIL, the one RCPT, DATA, the verdict, then
    // QUIT.
    h.server.Send(kGreeting).Send(EhloReply({"AUTH PLAIN"})).Send("235 ok\r\n");
    h.server.Send("250 ok\r\n").Send("250 ok\r\n").Send("354 go\r\n").Send(c.verdict);
    h.server.Send("221 bye\r\n");
    // Every case succeeds; only the logged text differs.
    ASSERT_TRUE(h.Send(TestMail()).ok());
    EXPECT_TRUE(h.Logged("debug smtp.SendMail: Message " + std::string(testing::kMessageId) +
                         " with 0 attachments (22 bytes) accepted: " + c.logged))
        << h.log_out.data;
  }
}

// The composition runs before anything is dialled: its error comes back unchanged, with no dial
// and no log line.
TEST(SendMail, PreparationFailureDialsNothing) {
  SendMailHarness h;
  h.prepare_error = "Could not make the Message-ID: no entropy";
  EXPECT_EQ(h.Send(TestMail()).message(), "Could not make the Message-ID: no entropy");
  EXPECT_EQ(h.dialed, std::vector<std::string>{});
  EXPECT_EQ(h.LogLines(), std::vector<std::string>{});
}

// The second EHLO's extension list replaces the first one's, so the first EHLO's 8BITMIME no
// longer applies. The AUTH mechanisms are the exception: they are kept when the second EHLO lists
// none. In the second case the kept LOGIN is used, and the second EHLO's SIZE makes MAIL declare
// SIZE=22.
TEST(SendMail, StartTlsMode) {
  struct Case {
    const char* name;
    std::string second_ehlo;
    std::string auth_lines;   // what the client sends for AUTH
    std::string mail_suffix;  // what the MAIL line declares
  };
  const Case cases[] = {
      {"mechanisms replaced by the second EHLO", EhloReply({"AUTH PLAIN LOGIN"}), kAuthPlainLine,
       ""},
      {"mechanisms kept when the second EHLO has no AUTH", EhloReply({"SIZE 10240000"}),
       "AUTH LOGIN\r\ndXNlcg==\r\nc2VjcmV0\r\n", " SIZE=22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    h.config.Host = "mail.example.com";
    h.config.Port = 587;
    h.config.TLS = true;
    h.server.Send(kGreeting)
        .Send(EhloReply({"8BITMIME", "STARTTLS", "AUTH LOGIN"}))
        .Send("220 2.0.0 Ready to start TLS\r\n")
        .Send(c.second_ehlo);
    // LOGIN needs the two 334 prompts before ScriptAfterEhlo's 235; PLAIN sends its credentials in
    // the AUTH line and needs none.
    if (c.auth_lines != kAuthPlainLine) {
      h.server.Send("334 VXNlcm5hbWU6\r\n").Send("334 UGFzc3dvcmQ6\r\n");
    }
    ScriptAfterEhlo(h.server);

    base::Status st = h.Send(TestMail());
    ASSERT_TRUE(st.ok()) << st.message();
    const std::string before_tls = "EHLO localhost\r\nSTARTTLS\r\n";
    // The first EHLO's 8BITMIME is gone with its extension table.
    std::string after = WireAfterEhlo(c.mail_suffix);
    // Works only because WireAfterEhlo starts with kAuthPlainLine: that exact prefix is swapped
    // for the case's AUTH lines.
    after.replace(0, std::string(kAuthPlainLine).size(), c.auth_lines);
    EXPECT_EQ(h.server.written, before_tls + "EHLO localhost\r\n" + after);
    // The handshake must begin right after the STARTTLS line, with nothing sent in plain text
    // between them.
    EXPECT_EQ(h.server.tls_started_at, before_tls.size());
    // The server name sent in the handshake is the configured Host.
    EXPECT_EQ(h.server.tls_server_name, "mail.example.com");
    EXPECT_EQ(h.dialed, std::vector<std::string>{"tcp mail.example.com:587"});
    // STARTTLS mode builds the TLS client config; plain mode leaves it null.
    EXPECT_NE(h.config.tlsClientConfig, nullptr);
    EXPECT_TRUE(h.Logged("debug smtp.SendMail: Upgrading connection to SMTP host using STARTTLS"));
  }
}

// With both SSL and TLS set, SSL decides. STARTTLS is advertised here yet never sent, because the
// connection is already encrypted by the TLS dialer.
TEST(SendMail, ImplicitTlsModeNeverSendsStartTls) {
  SendMailHarness h;
  h.config.Host = "mail.example.com";
  h.config.Port = 465;
  h.config.SSL = true;
  h.config.TLS = true;  // implicit TLS wins
  h.server.Send(kGreeting).Send(EhloReply({"STARTTLS", "AUTH PLAIN"}));
  ScriptAfterEhlo(h.server);

  base::Status st = h.Send(TestMail());
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(h.server.written, "EHLO localhost\r\n" + WireAfterEhlo());
  // A TLS dial entry reads "tls host:port servername".
  EXPECT_EQ(h.dialed, std::vector<std::string>{"tls mail.example.com:465 mail.example.com"});
  // The fake server's own STARTTLS upgrade never runs; the encryption comes from the dial alone.
  EXPECT_EQ(h.server.tls_started_at, std::string::npos);
  EXPECT_EQ(
      h.LogLines().front(),
      "debug smtp.SendMail: Opening SSL/TLS connection to SMTP host \"mail.example.com:465\"");
}

// In plain mode credentials go out only to a loopback host. For a remote name the mechanism
// refuses before any AUTH line, with "unencrypted connection". In implicit-TLS mode, Host is
// passed on unchanged, brackets included.
TEST(SendMail, ServerNameByModeAndHost) {
  struct Case {
    const char* name;
    std::string host;
    bool ssl;
    std::string error;  // empty: the send succeeds
  };
  const Case cases[] = {
      {"plain to 127.0.0.1", "127.0.0.1", false, ""},
      {"plain to a remote name", "mail.example.com", false,
       "SMTP error (during auth): unencrypted connection"},
      // The session's name is the dialled host without brackets, the
      // mechanisms hold the configured text: they match all the same.
      {"bracketed literal in plain mode", "[::1]", false, ""},
      {"implicit TLS takes Host unchanged", "[::1]", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    h.config.Host = c.host;
    h.config.SSL = c.ssl;
    h.server.Send(kGreeting).Send(EhloReply({"AUTH PLAIN"}));
    // The failing case scripts only the 221 reply to QUIT after EHLO.
    if (c.error.empty()) {
      ScriptAfterEhlo(h.server);
    } else {
      h.server.Send("221 2.0.0 Bye\r\n");
    }
    base::Status st = h.Send(TestMail());
    EXPECT_EQ(st.message(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(h.server.written, "EHLO localhost\r\n" + WireAfterEhlo());
    } else {
      // The mechanism refused before any AUTH line and the AUTH step said
      // QUIT; the closing steps send no second one and log nothing.
      EXPECT_EQ(h.server.written, "EHLO localhost\r\nQUIT\r\n");
      EXPECT_FALSE(h.Logged("Sending quit"));
      EXPECT_FALSE(h.Logged("error "));
    }
  }
}

// A dial failure keeps its step's prefix: "SMTP dial error" for TCP and "TLS dial error" for TLS.
// A refused, missing or malformed greeting is always an "SMTP dial error", even over TLS.
TEST(SendMail, ConnectFailures) {
  struct Case {
    const char* name;
    bool ssl;
    std::string dial_error;
    std::string greeting;
    std::string result;
  };
  const Case cases[] = {
      {"TCP connect", false, "dial tcp: connection refused", "",
       "SMTP dial error: dial tcp: connection refused"},
      {"TLS connect", true, "x509: certificate signed by unknown authority", "",
       "TLS dial error: x509: certificate signed by unknown authority"},
      {"greeting refused", false, "", "554 5.3.2 not accepting mail\r\n",
       "SMTP dial error: 554 5.3.2 not accepting mail"},
      {"greeting refused over TLS", true, "", "421 4.3.2 busy\r\n",
       "SMTP dial error: 421 4.3.2 busy"},
      {"greeting missing", false, "", "", "SMTP dial error: connection closed by server"},
      {"greeting malformed", false, "", "hello\r\n", "SMTP dial error: short response: hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    h.config.SSL = c.ssl;
    h.dial_error = c.dial_error;
    // An empty chunk leaves the server silent; that is the "greeting missing" case, and in the
    // dial-error cases nothing is read at all.
    h.server.Send(c.greeting);
    base::Status st = h.Send(TestMail());
    EXPECT_EQ(st.message(), c.result);
    // Without a session there is no QUIT, so nothing at all is written.
    EXPECT_EQ(h.server.written, "");  // no QUIT without a session
    // The connection is closed only if the dial opened one.
    EXPECT_EQ(h.server.closed, c.dial_error.empty());
    // Only the "Opening ... connection" debug line is logged; the failure itself is returned, not
    // logged.
    EXPECT_EQ(h.LogLines().size(), 1u);  // the opening debug line alone
  }
}

// The recorded address is "tcp " with nothing after it: an empty Host is dialled as an empty
// address, with no port joined to it. The dialer's own error comes back under the SMTP dial
// prefix.
TEST(SendMail, EmptyAddressReachesTheDialer) {
  SendMailHarness h;
  h.config.Host = "";
  h.dial_error = "dial tcp: missing address";
  EXPECT_EQ(h.Send(TestMail()).message(), "SMTP dial error: dial tcp: missing address");
  EXPECT_EQ(h.dialed, std::vector<std::string>{"tcp "});
}

// Failures in STARTTLS mode are all reported "during STARTTLS", including the first EHLO/HELO
// exchange, which runs inside that step. QUIT follows only a refusal read over a working
// connection. After a failed handshake or a failed greeting exchange, no QUIT is sent.
TEST(SendMail, StartTlsFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // after the greeting
    std::string handshake_error;
    std::string result;
    std::string wire;
  };
  const Case cases[] = {
      {"STARTTLS refused",
       {EhloReply({"STARTTLS"}), "454 4.7.0 TLS not available\r\n", "221 Bye\r\n"},
       "",
       "SMTP error (during STARTTLS): 454 4.7.0 TLS not available",
       "EHLO localhost\r\nSTARTTLS\r\nQUIT\r\n"},
      {"handshake fails",
       {EhloReply({"STARTTLS"}), "220 go ahead\r\n"},
       "certificate verify failed",
       "SMTP error (during STARTTLS): certificate verify failed",
       "EHLO localhost\r\nSTARTTLS\r\n"},
      {"EHLO over TLS refused, no HELO",
       {EhloReply({"STARTTLS"}), "220 go ahead\r\n", "500 5.5.1 no\r\n", "221 Bye\r\n"},
       "",
       "SMTP error (during STARTTLS): 500 5.5.1 no",
       "EHLO localhost\r\nSTARTTLS\r\nEHLO localhost\r\nQUIT\r\n"},
      {"greeting exchange fails",
       {"502 no EHLO\r\n", "502 no HELO either\r\n"},
       "",
       "SMTP error (during STARTTLS): 502 no HELO either",
       "EHLO localhost\r\nHELO localhost\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    h.config.TLS = true;
    h.server.Send(kGreeting);
    for (const std::string& r : c.replies) h.server.Send(r);
    // Makes the fake handshake fail with this text once the 220 has been read.
    if (!c.handshake_error.empty()) h.server.FailStartTLS(c.handshake_error);
    EXPECT_EQ(h.Send(TestMail()).message(), c.result);
    EXPECT_EQ(h.server.written, c.wire);
    // Every case reads exactly its scripted replies; a stray read or an extra command would leave
    // the script unfinished or make it fail.
    EXPECT_TRUE(h.server.ScriptUsedUp());
  }
}

// The 220 and a forged EHLO reply arrive in one chunk, ahead of the handshake. The client must
// drop those buffered bytes, send EHLO over TLS and use the real reply. That reply offers LOGIN,
// so AUTH LOGIN shows that the forged PLAIN was ignored. The 535 only ends the dialogue.
TEST(SendMail, DropsPlainTextSentAheadOfTheHandshake) {
  SendMailHarness h;
  h.config.TLS = true;
  // A man in the middle appends a fake EHLO reply to the STARTTLS answer.
  h.server.Send(kGreeting)
      .Send(EhloReply({"STARTTLS"}))
      .Send("220 go ahead\r\n" + EhloReply({"AUTH PLAIN"}))
      .Send(EhloReply({"AUTH LOGIN"}))
      .Send("535 no\r\n");
  EXPECT_FALSE(h.Send(TestMail()).ok());
  EXPECT_NE(h.server.written.find("EHLO localhost\r\nAUTH LOGIN\r\n"), std::string::npos)
      << h.server.written;
}

// HELO is tried after a 502 to EHLO. HELO brings no extensions, so no mechanism is known: auth
// fails with "offered: none", no AUTH line is sent, and QUIT is sent once.
TEST(SendMail, EhloRefusedThenHelo) {
  SendMailHarness h;
  h.server.Send(kGreeting)
      .Send("502 5.5.2 EHLO not implemented\r\n")
      .Send("250 mx.example.com\r\n")
      .Send("221 Bye\r\n");
  EXPECT_EQ(h.Send(TestMail()).message(),
            "SMTP error (during auth): the server offers no supported mechanism (offered: none)");
  // No mechanisms known: no AUTH line at all, QUIT once.
  EXPECT_EQ(h.server.written, "EHLO localhost\r\nHELO localhost\r\nQUIT\r\n");
}

// 421 to EHLO: the server is closing (RFC 5321 section 3.8). HELO would
// only meet the closed connection and hide the transient reply.
TEST(SendMail, EhloAnsweredWithATransientReplyGetsNoHelo) {
  // A 421 ends the dialogue at once: no HELO, no QUIT, and the result is marked transient.
  SendMailHarness h;
  h.server.Send(kGreeting).Send("421 4.3.2 Service shutting down\r\n");
  base::Status st = h.Send(TestMail());
  EXPECT_EQ(st.message(), "SMTP error (during auth): 421 4.3.2 Service shutting down");
  EXPECT_TRUE(st.transient());
  EXPECT_EQ(h.server.written, "EHLO localhost\r\n");
}

// After EHLO and HELO both fail, no QUIT is written. The remembered 421 becomes both the result
// and the error logged for the quit step.
TEST(SendMail, GreetingExchangeFailureIsRemembered) {
  SendMailHarness h;
  h.server.Send(kGreeting).Send("500 no\r\n").Send("421 4.7.0 go away\r\n");
  EXPECT_EQ(h.Send(TestMail()).message(), "SMTP error (during auth): 421 4.7.0 go away");
  EXPECT_EQ(h.server.written, "EHLO localhost\r\nHELO localhost\r\n");
  EXPECT_TRUE(h.Logged("error smtp.SendMail: SMTP error (during quit): 421 4.7.0 go away"));
}

// The 8BITMIME keyword is matched regardless of case.
TEST(SendMail, MailFromWithAndWithout8BitMime) {
  struct Case {
    const char* name;
    std::vector<std::string> keywords;
    std::string suffix;
  };
  const Case cases[] = {
      {"advertised", {"8BITMIME", "AUTH PLAIN"}, " BODY=8BITMIME"},
      {"not advertised", {"AUTH PLAIN"}, ""},
      {"lower case counts too", {"8bitmime", "AUTH PLAIN"}, " BODY=8BITMIME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    h.server.Send(kGreeting).Send(EhloReply(c.keywords));
    ScriptAfterEhlo(h.server);
    ASSERT_TRUE(h.Send(TestMail()).ok());
    EXPECT_EQ(h.server.written, "EHLO localhost\r\n" + WireAfterEhlo(c.suffix));
  }
}

// RFC 1870: the size goes with MAIL when the server lists SIZE, and a
// message over its limit is never offered.
TEST(SendMail, DeclaresTheSizeAndKeepsToTheServersLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> keywords;
    uint64_t size;            // declared; the data is kMessage either way
    std::string mail_suffix;  // "" and `result` set: refused before MAIL
    std::string result;
  };
  const Case cases[] = {
      {"SIZE not listed", {"AUTH PLAIN"}, 22, "", ""},
      {"SIZE without a limit", {"SIZE", "AUTH PLAIN"}, 22, " SIZE=22", ""},
      {"SIZE 0: no limit", {"SIZE 0", "AUTH PLAIN"}, 22, " SIZE=22", ""},
      {"exactly the limit", {"SIZE 22", "AUTH PLAIN"}, 22, " SIZE=22", ""},
      {"after BODY=8BITMIME", {"8BITMIME", "SIZE 10240000", "AUTH PLAIN"}, 22,
       " BODY=8BITMIME SIZE=22", ""},
      {"a limit too large to be one", {"SIZE 99999999999999999999", "AUTH PLAIN"}, 22,
       " SIZE=22", ""},
      {"one byte over", {"size 21", "AUTH PLAIN"}, 22, "",
       "the message is 22 bytes but the server accepts at most 21 (SIZE)"},
      {"large numbers in groups of three", {"SIZE 26214400", "AUTH PLAIN"}, 41237504, "",
       "the message is 41,237,504 bytes but the server accepts at most 26,214,400 (SIZE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    // Only the declared size changes; the data is still kMessage, so the 41,237,504-byte case
    // never needs that much data.
    h.declared_size = c.size;
    h.server.Send(kGreeting).Send(EhloReply(c.keywords));
    if (c.result.empty()) {
      ScriptAfterEhlo(h.server);
    } else {
      // The refusal cases read only AUTH's 235 and QUIT's 221.
      h.server.Send("235 ok\r\n").Send("221 bye\r\n");
    }
    base::Status st = h.Send(TestMail());
    EXPECT_EQ(st.message(), c.result);
    if (c.result.empty()) {
      EXPECT_EQ(h.server.written, "EHLO localhost\r\n" + WireAfterEhlo(c.mail_suffix));
    } else {
      EXPECT_EQ(h.server.written, "EHLO localhost\r\n" + std::string(kAuthPlainLine) + "QUIT\r\n");
    }
    EXPECT_TRUE(h.server.ScriptUsedUp());
  }
}

// An address that is not one mailbox (a line break in it would smuggle a
// command in) is refused before MAIL, named, and nothing of it is sent.
TEST(SendMail, RefusesAddressesThatAreNotOneMailboxBeforeMail) {
  struct Case {
    const char* name;
    Mail mail;
    std::string result;
  };
  Mail bad_from = TestMail();
  bad_from.From = "from@example.com>\r\nRCPT TO:<victim@example.com";
  Mail bad_rcpt = TestMail();
  bad_rcpt.Copy = {"cc@example.com\nDATA"};
  const Case cases[] = {
      {"sender", bad_from,
       "SMTP error (during mail from): \"from@example.com>\\r\\nRCPT TO:<victim@example.com\" is "
       "not one address"},
      {"recipient", bad_rcpt,
       "SMTP error (during rcpt to): \"cc@example.com\\nDATA\" is not one address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    h.server.Send(kGreeting).Send(EhloReply({"AUTH PLAIN"})).Send("235 ok\r\n");
    h.server.Send("221 bye\r\n");
    EXPECT_EQ(h.Send(c.mail).message(), c.result);
    EXPECT_EQ(h.server.written, "EHLO localhost\r\n" + std::string(kAuthPlainLine) + "QUIT\r\n");
  }
}

// RCPT lines follow To, then Copy, then BlindCopy, each in its own order. A duplicate is sent
// again, not merged. 251 and 252 count as accepted. The log has one line per RCPT, five here.
TEST(SendMail, RecipientsInOrderEachListInItsOrder) {
  SendMailHarness h;
  Mail mail = TestMail();
  mail.To = {"a@example.com", "b@example.com"};
  mail.Copy = {"c@example.com"};
  mail.BlindCopy = {"a@example.com", "d@example.com"};
  // The 235 answers AUTH and the first 250 answers MAIL; the next five replies answer the RCPT
  // lines in order.
  h.server.Send(kGreeting).Send(EhloReply({"AUTH PLAIN"})).Send("235 ok\r\n").Send("250 ok\r\n");
  h.server.Send("250 ok\r\n")
      .Send("251 2.1.5 will forward\r\n")
      .Send("250 ok\r\n")
      .Send("252 2.1.5 cannot verify\r\n")
      .Send("250 ok\r\n");
  h.server.Send("354 go\r\n").Send("250 queued\r\n").Send("221 bye\r\n");
  ASSERT_TRUE(h.Send(mail).ok());
  EXPECT_EQ(h.server.written,
            "EHLO localhost\r\n" + std::string(kAuthPlainLine) +
                "MAIL FROM:<from@example.com>\r\n"
                "RCPT TO:<a@example.com>\r\nRCPT TO:<b@example.com>\r\nRCPT TO:<c@example.com>\r\n"
                "RCPT TO:<a@example.com>\r\nRCPT TO:<d@example.com>\r\n"
                "DATA\r\n" +
                kMessage + ".\r\nQUIT\r\n");
  std::vector<std::string> rcpt_lines;
  for (const std::string& line : h.LogLines()) {
    if (line.find("Sending rcpt to") != std::string::npos) rcpt_lines.push_back(line);
  }
  EXPECT_EQ(rcpt_lines.size(), 5u);
  EXPECT_EQ(rcpt_lines.back(), "debug smtp.SendMail: Sending rcpt to \"d@example.com\"");
}

TEST(SendMail, RefusedRecipientStopsTheSend) {
  SendMailHarness h;
  Mail mail = TestMail();
  mail.To = {"gone@example.com", "b@example.com"};
  h.server.Send(kGreeting).Send(EhloReply({"AUTH PLAIN"})).Send("235 ok\r\n").Send("250 ok\r\n");
  h.server.Send("550 5.1.1 <gone@example.com>: Recipient address rejected\r\n").Send("221 bye\r\n");
  EXPECT_EQ(
      h.Send(mail).message(),
      "SMTP error (during rcpt to): 550 5.1.1 <gone@example.com>: Recipient address rejected");
  EXPECT_EQ(h.server.written, "EHLO localhost\r\n" + std::string(kAuthPlainLine) +
                                  "MAIL FROM:<from@example.com>\r\n"
                                  "RCPT TO:<gone@example.com>\r\nQUIT\r\n");
}

// An empty recipient list is not checked locally: DATA still goes out and the server's 554 is the
// result. The data writer was never opened, so it is never closed.
TEST(SendMail, NoRecipientsStillSendsData) {
  SendMailHarness h;
  Mail mail = TestMail();
  mail.To.clear();
  h.server.Send(kGreeting).Send(EhloReply({"AUTH PLAIN"})).Send("235 ok\r\n").Send("250 ok\r\n");
  h.server.Send("554 5.5.1 Error: no valid recipients\r\n").Send("221 bye\r\n");
  EXPECT_EQ(h.Send(mail).message(),
            "SMTP error (during data): 554 5.5.1 Error: no valid recipients");
  EXPECT_EQ(h.server.written, "EHLO localhost\r\n" + std::string(kAuthPlainLine) +
                                  "MAIL FROM:<from@example.com>\r\nDATA\r\nQUIT\r\n");
  EXPECT_FALSE(h.Logged("Closing data writer"));
}

// Two writes show the transformation across chunk edges. A bare "\n" becomes "\r\n". ".hidden"
// becomes "..hidden". The lone "." at the end of the first write is doubled even though its line
// ends in the second write. The unterminated "last" gets "\r\n" before the end-of-data line.
TEST(SendMail, DotStuffingAndBareLineFeedsOnTheWire) {
  SendMailHarness h;
  h.compose = [](base::Writer& w) {
    if (base::Status st = w.Write("Subject: x\n\n.hidden\nline\r\n."); !st.ok()) return st;
    return w.Write("\r\nlast");
  };
  h.server.Send(kGreeting).Send(EhloReply({"AUTH PLAIN"}));
  ScriptAfterEhlo(h.server);
  ASSERT_TRUE(h.Send(TestMail()).ok());
  const std::string data = "DATA\r\n";
  // Everything after the DATA command: the data, the end-of-data line and the closing QUIT.
  std::string sent = h.server.written.substr(h.server.written.find(data) + data.size());
  EXPECT_EQ(sent, "Subject: x\r\n\r\n..hidden\r\nline\r\n..\r\nlast\r\n.\r\nQUIT\r\n");
}

// The verdict after the data decides the result. A rejection is returned as the server's bare
// text, with no step prefix, and is logged as a writer-close error. After a 250, any QUIT failure
// is only a warning and the send succeeds. When both steps fail, the first error is returned and
// both are logged.
TEST(SendMail, ClosingStepsDecideTheResultOnlyWhenNothingFailedBefore) {
  struct Case {
    const char* name;
    std::string data_verdict;
    std::string quit_reply;
    std::string result;  // "" for success
    std::vector<std::string> problem_lines;  // warning and error lines
  };
  const Case cases[] = {
      {"message rejected after the data",
       "554 5.7.1 Message rejected as spam\r\n",
       "221 bye\r\n",
       "554 5.7.1 Message rejected as spam",
       {"error smtp.SendMail: SMTP error (during writer close): 554 5.7.1 Message rejected as "
        "spam"}},
      {"multi-line rejection",
       "554-5.7.1 first line\r\n554 5.7.1 second line\r\n",
       "221 bye\r\n",
       "554 5.7.1 first line / 5.7.1 second line",
       {"error smtp.SendMail: SMTP error (during writer close): 554 5.7.1 first line / 5.7.1 "
        "second line"}},
      // After the 250 the message is the server's: a failing QUIT is only a
      // warning for the operator, and the send succeeded.
      {"QUIT refused after an accepted message",
       "250 queued\r\n",
       "421 4.4.2 closing connection\r\n",
       "",
       {"warning SMTP error (during quit): 421 4.4.2 closing connection"}},
      {"server gone before QUIT's reply",
       "250 queued\r\n",
       "",
       "",
       {"warning SMTP error (during quit): connection closed by server"}},
      {"QUIT answered with garbage",
       "250 queued\r\n",
       "hello\r\n",
       "",
       {"warning SMTP error (during quit): short response: hello"}},
      {"both fail: the first wins",
       "554 5.7.1 no\r\n",
       "421 4.4.2 bye\r\n",
       "554 5.7.1 no",
       {"error smtp.SendMail: SMTP error (during writer close): 554 5.7.1 no",
        "error smtp.SendMail: SMTP error (during quit): 421 4.4.2 bye"}},
      // No reply to the end of the data: the server may or may not have kept
      // the message, so the send failed.
      {"server gone before the verdict",
       "",
       "",
       "connection closed by server",
       {"error smtp.SendMail: SMTP error (during writer close): connection closed by server",
        "error smtp.SendMail: SMTP error (during quit): connection closed by server"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    h.server.Send(kGreeting).Send(EhloReply({"AUTH PLAIN"})).Send("235 ok\r\n");
    h.server.Send("250 ok\r\n").Send("250 ok\r\n").Send("354 go\r\n");
    h.server.Send(c.data_verdict).Send(c.quit_reply);
    base::Status st = h.Send(TestMail());
    EXPECT_EQ(st.ok(), c.result.empty());
    EXPECT_EQ(st.message(), c.result);
    EXPECT_EQ(h.server.written, "EHLO localhost\r\n" + WireAfterEhlo());
    std::vector<std::string> problems;
    for (const std::string& line : h.LogLines()) {
      if (line.starts_with("error ") || line.starts_with("warning ")) problems.push_back(line);
    }
    EXPECT_EQ(problems, c.problem_lines);
  }
}

// The full script of a successful send, chunk by chunk, and its dialogue.
struct FullSend {
  // Eight replies, one per client step, from the greeting to QUIT's 221.
  std::vector<std::string> chunks{
      kGreeting,    EhloReply({"AUTH PLAIN"}), "235 ok\r\n", "250 ok\r\n", "250 ok\r\n",
      "354 go\r\n", "250 queued\r\n",          "221 bye\r\n"};
  // Every byte the client writes in that dialogue, QUIT included.
  std::string wire = "EHLO localhost\r\n" + WireAfterEhlo();
};

// Up to the 250 after the data; after it, the message is the server's and
// only QUIT's reply is missing.
TEST(SendMail, FailsWheneverTheServerClosesBeforeAccepting) {
  // k counts the chunks sent before the server closes. Only k of 7 or 8 has the 250 verdict, so
  // only those succeed, and k of 7 warns about QUIT. Every failure is transient.
  FullSend full;
  for (size_t k = 0; k <= full.chunks.size(); ++k) {
    SCOPED_TRACE(k);
    SendMailHarness h;
    for (size_t i = 0; i < k; ++i) h.server.Send(full.chunks[i]);
    base::Status st = h.Send(TestMail());
    EXPECT_EQ(st.ok(), k >= full.chunks.size() - 1);
    // A server that went away may be back later: the failure says so, as
    // the exit status needs it.
    if (!st.ok()) {
      EXPECT_TRUE(st.transient()) << st.message();
    }
    EXPECT_EQ(h.Logged("warning SMTP error (during quit): "), k == full.chunks.size() - 1);
    // Whatever the client sent was the start of the normal dialogue, plus
    // the closing QUIT where it applies; a server that closed at EHLO gets
    // no HELO.
    std::string sent = h.server.written;
    // With only the greeting sent, EHLO meets a closed connection: no HELO follows, and no QUIT is
    // written.
    if (k == 1) {
      EXPECT_EQ(sent, "EHLO localhost\r\n");
      continue;
    }
    const std::string quit = "QUIT\r\n";
    // For k of 2 to 7 the client ends with QUIT; it is stripped so that the rest can be checked as
    // a prefix. At k of 8 the full wire already holds it, and at 0 nothing was sent.
    if (k > 1 && k < full.chunks.size()) {
      ASSERT_GE(sent.size(), quit.size());
      EXPECT_EQ(sent.substr(sent.size() - quit.size()), quit);
      sent.resize(sent.size() - quit.size());
    }
    // What remains must be a prefix of the normal dialogue: nothing reordered and nothing
    // invented.
    EXPECT_EQ(full.wire.compare(0, sent.size(), sent), 0) << h.server.written;
  }
}

// RFC 5321 section 4.2: the text after a reply code is optional.
TEST(SendMail, BareReplyCodesAtEveryStep) {
  // The same eight steps as FullSend, each with a bare reply code; the EHLO reply still lists AUTH
  // PLAIN.
  const std::vector<std::string> bare = {"220\r\n", "250-mx\r\n250-AUTH PLAIN\r\n250\r\n",
                                         "235\r\n", "250\r\n", "250\r\n", "354\r\n",
                                         "250\r\n", "221\r\n"};
  {
    SCOPED_TRACE("accepted");
    SendMailHarness h;
    for (const std::string& reply : bare) h.server.Send(reply);
    base::Status st = h.Send(TestMail());
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(h.server.written, "EHLO localhost\r\n" + WireAfterEhlo());
    EXPECT_TRUE(h.server.ScriptUsedUp());
    EXPECT_TRUE(h.server.closed);
  }
  struct Case {
    // The index of the step whose reply is swapped for a refusal.
    size_t step;  // the index in `bare` of the reply that refuses
    const char* refusal;
    const char* result;
  };
  const Case cases[] = {
      {0, "554", "SMTP dial error: 554"},
      {2, "535", "SMTP error (during auth): 535"},
      {3, "550", "SMTP error (during mail from): 550"},
      {4, "550", "SMTP error (during rcpt to): 550"},
      {5, "554", "SMTP error (during data): 554"},
      {6, "554", "554"},
      {7, "421", ""},  // after the acceptance, only a warning
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    SendMailHarness h;
    for (size_t i = 0; i < c.step; ++i) h.server.Send(bare[i]);
    h.server.Send(std::string(c.refusal) + "\r\n");
    // QUIT's 221 is scripted only where a session exists and QUIT's own reply is not the refusal:
    // steps 1 to 6.
    if (c.step > 0 && c.step < 7) h.server.Send("221\r\n");
    EXPECT_EQ(h.Send(TestMail()).message(), c.result);
    EXPECT_TRUE(h.server.ScriptUsedUp());
  }
}

// Up to the end of the data; a QUIT that cannot be written after the 250 is
// only a warning.
TEST(SendMail, FailsWheneverAWriteFailsBeforeTheEndOfData) {
  FullSend full;
  // The byte offset where QUIT begins, which is just past the end-of-data line.
  const size_t quit_at = full.wire.size() - std::string("QUIT\r\n").size();
  // After n bytes every write fails. The send succeeds once the end-of-data line is fully out (n
  // of at least quit_at). A partly written QUIT is only a warning, and n equal to the wire size
  // fails nothing.
  for (size_t n = 0; n <= full.wire.size(); ++n) {
    SCOPED_TRACE(n);
    SendMailHarness h;
    for (const std::string& chunk : full.chunks) h.server.Send(chunk);
    h.server.FailWritesAfter(n);
    base::Status st = h.Send(TestMail());
    EXPECT_EQ(st.ok(), n >= quit_at);
    EXPECT_EQ(h.Logged("warning SMTP error (during quit): "), n >= quit_at && n < full.wire.size());
    // The server holds exactly the first n bytes: nothing is resent or skipped after a failed
    // write.
    EXPECT_EQ(h.server.written, full.wire.substr(0, n));
  }
}

// A composer error after some data returns unchanged. The message is never ended with ".\r\n", no
// QUIT is sent, and the connection is closed. The data seen may be shorter than what was written,
// so it is checked with EXPECT_LE. The largest case is 300 << 10, which is 307,200 bytes.
TEST(SendMail, IncompleteMessageIsNeverEndedOnTheWire) {
  struct Case {
    const char* name;
    size_t written_before_failure;
  };
  const Case cases[] = {{"failure before any data", 0},
                        {"failure after a small part", 100},
                        {"failure after buffers went out", 300 << 10}};
  const std::string failure =
      "SMTP error (during transmission of attachment \"/outbox/a.bin\"): read /outbox/a.bin: "
      "Input/output error";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    // Writes the case's run of 'A's, then fails as an attachment read would.
    h.compose = [&](base::Writer& w) {
      std::string part(c.written_before_failure, 'A');
      if (base::Status st = w.Write(part); !st.ok()) return st;
      return base::Status::Error(failure);
    };
    h.server.Send(kGreeting).Send(EhloReply({"AUTH PLAIN"}));
    ScriptAfterEhlo(h.server);
    EXPECT_EQ(h.Send(TestMail()).message(), failure);

    const std::string head = "EHLO localhost\r\n" + std::string(kAuthPlainLine) +
                             "MAIL FROM:<from@example.com>\r\nRCPT TO:<to@example.com>\r\nDATA\r\n";
    ASSERT_EQ(h.server.written.compare(0, head.size(), head), 0);
    std::string data = h.server.written.substr(head.size());
    EXPECT_EQ(data, std::string(data.size(), 'A'));  // part of the data, nothing after it
    EXPECT_LE(data.size(), c.written_before_failure);
    EXPECT_TRUE(h.server.closed);
    // The verdict and QUIT's 221 stay unread, because the client stops at the failure.
    EXPECT_FALSE(h.server.ScriptUsedUp());  // the verdict and QUIT's reply never read
    EXPECT_FALSE(h.Logged("Closing data writer"));
    EXPECT_FALSE(h.Logged("Sending quit"));
  }
}

// Each verdict runs once without a logger and once with one. The wire and the result must match,
// and the log buffer stays empty when no logger is given.
TEST(SendMail, BehavesTheSameWithoutALogger) {
  for (const char* verdict : {"250 queued\r\n", "554 5.7.1 rejected\r\n"}) {
    SCOPED_TRACE(verdict);
    std::string wire[2];
    std::string result[2];
    for (int with_logger = 0; with_logger < 2; ++with_logger) {
      SendMailHarness h;
      // LOGIN is listed first and is the mechanism used, hence the two 334 prompts.
      h.server.Send(kGreeting).Send(EhloReply({"AUTH LOGIN PLAIN"}));
      h.server.Send("334 VXNlcm5hbWU6\r\n").Send("334 UGFzc3dvcmQ6\r\n").Send("235 ok\r\n");
      h.server.Send("250 ok\r\n").Send("250 ok\r\n").Send("354 go\r\n").Send(verdict);
      h.server.Send("221 bye\r\n");
      result[with_logger] = h.Send(TestMail(), with_logger == 1).message();
      wire[with_logger] = h.server.written;
      EXPECT_EQ(h.log_out.data.empty(), with_logger == 0);
    }
    EXPECT_EQ(wire[0], wire[1]);
    EXPECT_EQ(result[0], result[1]);
  }
}

}  // namespace
}  // namespace larkpost::smtp
