// SendMail as the program runs it: NewClient with the real dialers and the
// real composition, over loopback sockets to a scripted server, in every
// connection mode; TLS refusals with their full error texts; IPv6 literals.

#include "smtp/client.h"

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/logger.h"
#include "mime/base64.h"
#include "net/transport.h"
#include "smtp/client_internal.h"
#include "testing/good_server.h"
#include "testing/memory_reader.h"
#include "testing/scripted_server.h"
#include "testing/test_certs.h"
#include "testing/writers.h"

namespace larkpost::smtp {
namespace {

using testing::ConnectionRecord;
using testing::GoodServer;
using testing::GoodServerOptions;
using testing::MemoryReader;
using testing::Script;
using testing::ScriptedServer;
using testing::TestCert;
using testing::TestCerts;

constexpr const char* kAuthPlainLine = "AUTH PLAIN AHVzZXIAc2VjcmV0\r\n";  // "\0user\0secret"
const std::string kAttachment = "id;name\n1;\xc3\xa9t\xc3\xa9\n";

Mail TestMail() {
  Mail mail;
  mail.From = "robot@example.org";
  mail.To = {"a@example.org", "b@example.org"};
  mail.Copy = {"c@example.org"};
  mail.BlindCopy = {"d@example.org"};
  mail.Subject = "Report";
  mail.Body = "Hello\n.a line that starts with a dot\n";
  return mail;
}

// Everything the client sends after EHLO (and STARTTLS) for TestMail(),
// up to the message data.
std::vector<std::string> EnvelopeLines(const std::string& mail_suffix) {
  return {kAuthPlainLine,
          "MAIL FROM:<robot@example.org>" + mail_suffix + "\r\n",
          "RCPT TO:<a@example.org>\r\n",
          "RCPT TO:<b@example.org>\r\n",
          "RCPT TO:<c@example.org>\r\n",
          "RCPT TO:<d@example.org>\r\n",
          "DATA\r\n"};
}

// TLS 1.0 and 1.1 only.
void Tls11Only(SSL_CTX* ctx) {
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
}

class SendMailOverSockets : public ::testing::Test {
 protected:
  enum class Mode { kPlain, kStartTLS, kImplicitTLS };

  void SetUp() override { certs_.TrustTestCA(); }

  // A context presenting `cert`, narrowed by `narrow` when given.
  std::shared_ptr<SSL_CTX> ServerCtx(TestCert cert, void (*narrow)(SSL_CTX*) = nullptr) const {
    auto ctx = certs_.NewServerCtx(cert);
    if (narrow) narrow(ctx.get());
    return ctx;
  }

  // The server GoodServer runs for `mode`, presenting `ctx` where TLS is on.
  static Script ServerFor(Mode mode, std::shared_ptr<SSL_CTX> ctx) {
    GoodServerOptions options;
    if (mode == Mode::kImplicitTLS) options.implicit_tls = ctx;
    if (mode == Mode::kStartTLS) options.starttls = ctx;
    return GoodServer(options);
  }

  struct Outcome {
    base::Status status;
    ConnectionRecord record;  // of the one connection
    std::string peer;         // "127.0.0.1:<port>" or "[::1]:<port>"
    uint16_t port = 0;
    std::vector<std::string> log;
  };

  // Sends TestMail() with one attachment to a server on `address` running
  // `script`, as `host` in `mode`.
  Outcome Send(Mode mode, const std::string& host, Script script, bool insecure = false,
               const std::string& address = "127.0.0.1") {
    Outcome out;
    ScriptedServer::Options options;
    options.address = address;
    auto server = ScriptedServer::Start({std::move(script)}, options);
    if (!server.ok()) {
      ADD_FAILURE() << server.error().message();
      return out;
    }
    Config config;
    config.Host = host;
    config.Port = (*server)->port();
    config.SSL = mode == Mode::kImplicitTLS;
    config.TLS = mode == Mode::kStartTLS;
    config.InsecureSkipVerify = insecure;
    config.Username = "user";
    config.Password = "secret";
    testing::StringWriter log_out;
    auto logger = log::NewLogger(&log_out, log::kDebug);
    auto client = NewClient(&config, logger.get());
    MemoryReader file("/srv/outbox/export.csv", kAttachment);
    base::NamedReader* files[] = {&file};

    out.status = client->SendMail(TestMail(), files);
    out.peer = (*server)->hostport();
    out.port = (*server)->port();
    out.record = (*server)->Finish()[0];
    // "[time][level] message" -> "level message"
    for (size_t pos = 0, end; (end = log_out.data.find('\n', pos)) != std::string::npos;
         pos = end + 1) {
      std::string line = log_out.data.substr(pos, end - pos);
      size_t level = line.find("][");
      size_t close = line.find("] ", level);
      out.log.push_back(line.substr(level + 2, close - level - 2) + " " + line.substr(close + 2));
    }
    return out;
  }

  const TestCerts& certs_ = TestCerts::Get();
};

// The message data as the server read it: the composition's text,
// dot-stuffed, ended by the end-of-data line.
void ExpectMessageData(const std::string& data) {
  SCOPED_TRACE("message data");
  EXPECT_EQ(data.rfind("Date: ", 0), 0u);
  EXPECT_TRUE(std::regex_search(data, std::regex("\r\nMessage-ID: <[0-9a-f]{32}@example\\.org>\r\n"
                                                 "Subject: Report\r\nFrom: robot@example.org\r\n"
                                                 "To: a@example.org, b@example.org\r\n"
                                                 "Cc: c@example.org\r\nMIME-Version: 1.0\r\n")))
      << data;
  // No Bcc header, and the blind copy nowhere (a Message-ID may end in "d").
  EXPECT_EQ(data.find("Bcc:"), std::string::npos);
  EXPECT_FALSE(std::regex_search(data, std::regex("[^0-9a-f]d@example\\.org")));
  // The body line that starts with a dot goes out with the dot doubled.
  EXPECT_NE(data.find("\r\nHello\r\n..a line that starts with a dot\r\n"), std::string::npos);
  EXPECT_NE(data.find("Content-Disposition: attachment; filename=\"export.csv\"\r\n\r\n" +
                      mime::EncodeBase64(kAttachment) + "\r\n--"),
            std::string::npos);
  EXPECT_TRUE(data.ends_with("--\r\n.\r\n"));
}

TEST_F(SendMailOverSockets, DeliversInEveryMode) {
  struct Case {
    const char* name;
    Mode mode;
    std::string host;
    std::vector<std::string> before_auth;  // what the client sends before AUTH
    const char* sni;                       // nullptr: the connection stays plain
  } cases[] = {
      {"plain to 127.0.0.1", Mode::kPlain, "127.0.0.1", {"EHLO localhost\r\n"}, nullptr},
      {"plain to localhost", Mode::kPlain, "localhost", {"EHLO localhost\r\n"}, nullptr},
      {"STARTTLS to localhost",
       Mode::kStartTLS,
       "localhost",
       {"EHLO localhost\r\n", "STARTTLS\r\n", "EHLO localhost\r\n"},
       "localhost"},
      {"implicit TLS to localhost",
       Mode::kImplicitTLS,
       "localhost",
       {"EHLO localhost\r\n"},
       "localhost"},
      {"implicit TLS to 127.0.0.1 (no server name sent)",
       Mode::kImplicitTLS,
       "127.0.0.1",
       {"EHLO localhost\r\n"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Send(c.mode, c.host, ServerFor(c.mode, ServerCtx(TestCert::kLocalhost)));
    ASSERT_TRUE(out.status.ok()) << out.status.message();

    std::vector<std::string> want = c.before_auth;
    for (const std::string& line : EnvelopeLines(" BODY=8BITMIME")) want.push_back(line);
    ASSERT_EQ(out.record.received.size(), want.size() + 2) << out.record.error;
    ExpectMessageData(out.record.received[want.size()]);
    want.push_back(out.record.received[want.size()]);
    want.push_back("QUIT\r\n");
    EXPECT_EQ(out.record.received, want);
    EXPECT_EQ(out.record.error, "");
    EXPECT_EQ(out.record.tls, c.sni != nullptr);
    if (c.sni) {
      EXPECT_EQ(out.record.sni, c.sni);
    }

    const char* opening = c.mode == Mode::kImplicitTLS ? "Opening SSL/TLS connection"
                                                       : "Opening unencrypted connection";
    EXPECT_EQ(out.log.front(), fmt::format("debug smtp.SendMail: {} to SMTP host \"{}:{}\"",
                                           opening, c.host, out.port));
    EXPECT_EQ(out.log.back(), "debug smtp.SendMail: Sending quit");
    // The acceptance names the Message-ID and the size declared before the
    // upload: the text the server received without dot-stuffing and the
    // end-of-data line.
    std::string message = out.record.received[want.size() - 2];
    message.resize(message.size() - 3);
    for (size_t at = 0; (at = message.find("\r\n..", at)) != std::string::npos; at += 3) {
      message.erase(at + 2, 1);
    }
    std::smatch id;
    ASSERT_TRUE(std::regex_search(message, id, std::regex("Message-ID: (<[0-9a-f]+@example.org>)")));
    ASSERT_GE(out.log.size(), 2u);
    EXPECT_EQ(out.log[out.log.size() - 2],
              fmt::format("debug smtp.SendMail: Message {} with 1 attachment ({} bytes) accepted: "
                          "250 2.0.0 OK: queued",
                          id[1].str(), message.size()));
  }
}

TEST_F(SendMailOverSockets, RefusesWhatTheCertificateDoesNotProve) {
  struct Case {
    const char* name;
    TestCert cert;
    void (*narrow)(SSL_CTX*);
    const char* reason;
  } cases[] = {
      {"wrong host name", TestCert::kOtherName, nullptr,
       "certificate verify failed: hostname mismatch"},
      {"untrusted certificate", TestCert::kUntrustedCA, nullptr,
       "certificate verify failed: unable to get local issuer certificate"},
      {"self-signed certificate", TestCert::kSelfSigned, nullptr,
       "certificate verify failed: self-signed certificate"},
      // RFC 9525: the Common Name is never taken for the host's name.
      {"name in the Common Name only", TestCert::kCommonNameOnly, nullptr,
       "certificate verify failed: hostname mismatch"},
      {"TLS 1.1 only", TestCert::kLocalhost, Tls11Only,
       "tlsv1 alert protocol version (SSL alert number 70)"},
  };
  for (const Case& c : cases) {
    for (Mode mode : {Mode::kImplicitTLS, Mode::kStartTLS}) {
      const bool implicit = mode == Mode::kImplicitTLS;
      SCOPED_TRACE(std::string(c.name) + (implicit ? ", implicit TLS" : ", STARTTLS"));
      Outcome out = Send(mode, "localhost", ServerFor(mode, ServerCtx(c.cert, c.narrow)));
      const std::string handshake = "TLS handshake with " + out.peer + ": " + c.reason;
      EXPECT_FALSE(out.record.tls);
      EXPECT_NE(out.record.error, "");
      if (implicit) {
        EXPECT_EQ(out.status.message(), "TLS dial error: " + handshake);
        EXPECT_EQ(out.record.received, std::vector<std::string>{});
        // No session, so no closing step.
        EXPECT_EQ(out.log, std::vector<std::string>{fmt::format(
                               "debug smtp.SendMail: Opening SSL/TLS connection to SMTP host "
                               "\"localhost:{}\"",
                               out.port)});
      } else {
        EXPECT_EQ(out.status.message(), "SMTP error (during STARTTLS): " + handshake);
        // Nothing more goes over a connection whose handshake failed: the
        // closing QUIT fails without a byte sent.
        EXPECT_EQ(out.record.received,
                  (std::vector<std::string>{"EHLO localhost\r\n", "STARTTLS\r\n"}));
        ASSERT_GE(out.log.size(), 2u);
        EXPECT_EQ(out.log[out.log.size() - 2], "debug smtp.SendMail: Sending quit");
        EXPECT_EQ(out.log.back(), "error smtp.SendMail: SMTP error (during quit): connection to " +
                                      out.peer + " closed after a failed TLS handshake");
      }
    }
  }
}

TEST_F(SendMailOverSockets, InsecureSkipVerifyAcceptsASelfSignedCertificate) {
  for (Mode mode : {Mode::kImplicitTLS, Mode::kStartTLS}) {
    SCOPED_TRACE(mode == Mode::kImplicitTLS ? "implicit TLS" : "STARTTLS");
    Outcome out = Send(mode, "localhost", ServerFor(mode, ServerCtx(TestCert::kSelfSigned)),
                       /*insecure=*/true);
    ASSERT_TRUE(out.status.ok()) << out.status.message();
    EXPECT_TRUE(out.record.tls);
    EXPECT_EQ(out.record.sni, "localhost");
    EXPECT_EQ(out.record.received.back(), "QUIT\r\n");
  }
}

TEST_F(SendMailOverSockets, IPv6LiteralsWorkInBracketsInEveryMode) {
  auto probe = ScriptedServer::Start({}, ScriptedServer::Options{.address = "::1"});
  if (!probe.ok()) GTEST_SKIP() << "no ::1 here: " << probe.error().message();
  probe->reset();

  // The certificate names the address alone, so it is checked as an address.
  for (Mode mode : {Mode::kPlain, Mode::kStartTLS, Mode::kImplicitTLS}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Outcome out = Send(mode, "[::1]", ServerFor(mode, ServerCtx(TestCert::kIPv6Loopback)), false,
                       "::1");
    ASSERT_TRUE(out.status.ok()) << out.status.message();
    EXPECT_EQ(out.record.tls, mode != Mode::kPlain);
    EXPECT_EQ(out.record.sni, "");  // an address is never sent as a server name
    ASSERT_GE(out.record.received.size(), 3u);
    EXPECT_EQ(out.record.received[mode == Mode::kStartTLS ? 3 : 1], kAuthPlainLine);
    EXPECT_EQ(out.record.received.back(), "QUIT\r\n");
  }

  // Unbracketed, the address cannot be split into host and port: nothing is
  // dialled at all, and the error says how to write it.
  auto server = ScriptedServer::Start({}, ScriptedServer::Options{.address = "::1"});
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::string port = std::to_string((*server)->port());
  for (bool ssl : {false, true}) {
    SCOPED_TRACE(ssl ? "implicit TLS" : "plain");
    Config config;
    config.Host = "::1";
    config.Port = (*server)->port();
    config.SSL = ssl;
    config.Username = "user";
    config.Password = "secret";
    auto client = NewClient(&config, nullptr);
    base::Status st = client->SendMail(TestMail(), {});
    EXPECT_EQ(st.message(), std::string(ssl ? "TLS dial error" : "SMTP dial error") +
                                ": address ::1:" + port +
                                ": too many colons in address (put an IPv6 address in square "
                                "brackets: [::1])");
  }
}

// A fully qualified name may end in the root's dot. It is resolved as
// written; the server name sent (SNI) and the name the certificate must
// carry come without the dot. "localhost." is not in /etc/hosts, so the
// dialers connect to the server whatever the name, recording what they got.
TEST_F(SendMailOverSockets, TrailingDotHostName) {
  struct Case {
    const char* name;
    Mode mode;
    TestCert cert;
    std::string error;  // after "<step>: TLS handshake with <peer>: "; empty: delivered
  } cases[] = {
      {"implicit TLS", Mode::kImplicitTLS, TestCert::kLocalhost, ""},
      {"STARTTLS", Mode::kStartTLS, TestCert::kLocalhost, ""},
      {"implicit TLS, another name", Mode::kImplicitTLS, TestCert::kOtherName,
       "certificate verify failed: hostname mismatch"},
      {"STARTTLS, another name", Mode::kStartTLS, TestCert::kOtherName,
       "certificate verify failed: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = ScriptedServer::Start({ServerFor(c.mode, ServerCtx(c.cert))});
    ASSERT_TRUE(server.ok()) << server.error().message();
    const std::string real = (*server)->hostport();
    std::vector<std::string> dialed;
    Dialers dialers{
        [&](const std::string& addr, const net::DialLimits& limits) {
          dialed.push_back(addr);
          return net::DialTCP(real, limits);
        },
        [&](const std::string& addr, const net::TlsClientConfig& tls,
            const net::DialLimits& limits) {
          dialed.push_back(addr);
          return net::DialTLS(real, tls, limits);
        },
        [](const oauth2::TokenRequest& request, const oauth2::Limits& limits) {
          return oauth2::RequestToken(request, limits);
        }};
    Composer compose = [](const Mail&, std::span<base::NamedReader* const>)
        -> base::Result<OutgoingMessage> {
      return OutgoingMessage{
          .message_id = "<hi@example.com>",
          .size = 22,
          .write = [](base::Writer& sink, log::Logger*) {
            return sink.Write("Subject: hi\r\n\r\nHello\r\n");
          },
      };
    };
    Config config;
    config.Host = "localhost.";
    config.Port = (*server)->port();
    config.SSL = c.mode == Mode::kImplicitTLS;
    config.TLS = c.mode == Mode::kStartTLS;
    config.Username = "user";
    config.Password = "secret";
    auto client = newClient(&config, nullptr, dialers, compose);
    base::Status st = client->SendMail(TestMail(), {});
    const ConnectionRecord& record = (*server)->Finish()[0];

    EXPECT_EQ(dialed, std::vector<std::string>{"localhost.:" + std::to_string(config.Port)});
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_TRUE(record.tls);
      EXPECT_EQ(record.sni, "localhost");
      EXPECT_EQ(record.received.back(), "QUIT\r\n");
    } else {
      const std::string step = c.mode == Mode::kImplicitTLS ? "TLS dial error: "
                                                            : "SMTP error (during STARTTLS): ";
      EXPECT_EQ(st.message(), step + "TLS handshake with " + real + ": " + c.error);
      EXPECT_FALSE(record.tls);
    }
  }
}

}  // namespace
}  // namespace larkpost::smtp
