// The bounds of SendMail's waits on the server: which step waits how long
// (each reply counted from its own command), what an expired wait reads as,
// that it drops the connection (nothing more is sent, no QUIT), and the hints
// for a TLS/plain mix-up. Expired waits are scripted through the FakeServer,
// so nothing here waits for real.

#include "smtp/client.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/send_mail_harness.h"

namespace larkpost::smtp {
namespace {

using testing::EhloReply;
using testing::kAuthPlainLine;
using testing::kGreeting;
using testing::SendMailHarness;
using testing::TestMail;

std::string LimitText(const net::WaitLimit& limit) {
  return fmt::format("{} s {}",
                     std::chrono::duration_cast<std::chrono::seconds>(limit.bound).count(),
                     limit.kind == net::WaitLimit::Kind::kWhole ? "whole" : "each wait");
}

// One entry per reply: the verb of the last line the client had written
// before it ("" for the greeting, "." for the end of the data) and the wait
// limit in force. A reply read in several pieces counts from its own
// command: its bound was armed no earlier than the command's line, and not
// armed again while the reply came in, which would let a server that
// trickles a reply hold the client for a multiple of the bound.
std::vector<std::string> ReplyWaits(const testing::FakeServer& server) {
  std::vector<std::string> out;
  const auto& waits = server.read_waits;
  for (size_t i = 0; i < waits.size(); ++i) {
    const testing::FakeServer::Wait& wait = waits[i];
    if (i > 0 && waits[i - 1].written == wait.written) {
      EXPECT_EQ(wait.limit_number, waits[i - 1].limit_number)
          << "bound armed again inside the reply to " << out.back();
      continue;
    }
    std::string before = server.written.substr(0, wait.written);
    std::string verb;
    size_t line_start = 0;
    if (!before.empty()) {
      before.resize(before.size() - 2);  // CR LF
      size_t lf = before.rfind('\n');
      line_start = lf == std::string::npos ? 0 : lf + 1;
      std::string line = before.substr(line_start);
      verb = line.substr(0, line.find(' '));
    }
    out.push_back(verb + ": " + LimitText(wait.limit));
    EXPECT_GE(wait.limit_set_at, line_start) << out.back() << ": bound armed before its command";
  }
  return out;
}

// Sends `reply` a line at a time, each line in two pieces, so that the
// client needs several reads for every line.
void sendInPieces(testing::FakeServer& server, std::string_view reply) {
  while (!reply.empty()) {
    std::string_view line = reply.substr(0, reply.find('\n') + 1);
    server.Send(std::string(line.substr(0, line.size() / 2)));
    server.Send(std::string(line.substr(line.size() / 2)));
    reply.remove_prefix(line.size());
  }
}

TEST(SendMailTimeouts, EachStepWaitsItsOwnBound) {
  struct Case {
    const char* name;
    uint32_t timeout;  // Config::Timeout
    int connect, handshake, command, data, block, end, quit;
  } cases[] = {
      {"the defaults", 0, 60, 300, 300, 120, 180, 600, 60},
      {"one bound for all", 7, 7, 7, 7, 7, 7, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    h.config.TLS = true;
    h.config.Timeout = c.timeout;
    h.compose = [](base::Writer& w) { return w.Write(std::string(100 << 10, 'x') + "\r\n"); };
    for (const std::string& reply :
         {std::string(kGreeting), EhloReply({"STARTTLS"}), std::string("220 go\r\n"),
          EhloReply({"AUTH PLAIN"}), std::string("235 ok\r\n"), std::string("250 ok\r\n"),
          std::string("250 ok\r\n"), std::string("354 go\r\n"), std::string("250 queued\r\n"),
          std::string("221 bye\r\n")}) {
      sendInPieces(h.server, reply);
    }
    base::Status st = h.Send(TestMail());
    ASSERT_TRUE(st.ok()) << st.message();

    ASSERT_EQ(h.dial_limits.size(), 1u);
    EXPECT_EQ(h.dial_limits[0].connect, std::chrono::seconds(c.connect));
    EXPECT_EQ(h.dial_limits[0].handshake, std::chrono::seconds(c.handshake));
    EXPECT_EQ(LimitText(h.server.tls_wait), fmt::format("{} s whole", c.handshake));
    const std::string command = fmt::format("{} s whole", c.command);
    EXPECT_EQ(ReplyWaits(h.server), (std::vector<std::string>{
                                        ": " + command,
                                        "EHLO: " + command,
                                        "STARTTLS: " + command,
                                        "EHLO: " + command,
                                        "AUTH: " + command,
                                        "MAIL: " + command,
                                        "RCPT: " + command,
                                        fmt::format("DATA: {} s whole", c.data),
                                        fmt::format(".: {} s whole", c.end),
                                        fmt::format("QUIT: {} s whole", c.quit),
                                    }));
    // Every write of message data may wait the data bound, afresh each
    // time; the commands' writes wait within their reply's bound.
    const size_t data_start = h.server.written.find("DATA\r\n") + 6;
    size_t offset = 0;
    for (size_t i = 0; i < h.server.write_sizes.size(); ++i) {
      bool in_data = offset >= data_start && offset < h.server.written.size() - 6;  // QUIT
      offset += h.server.write_sizes[i];
      if (!in_data) continue;
      EXPECT_EQ(LimitText(h.server.write_waits[i]), fmt::format("{} s each wait", c.block))
          << "write " << i;
    }
  }
}

// A wait that expires ends the send with its step's error, and the client
// sends nothing more: no HELO fallback, no QUIT, no end of the data.
TEST(SendMailTimeouts, AnExpiredWaitDropsTheConnection) {
  const std::string ehlo = "EHLO localhost\r\n";
  const std::string mail = "MAIL FROM:<from@example.com>\r\n";
  const std::string rcpt = "RCPT TO:<to@example.com>\r\n";
  const std::string head = ehlo + kAuthPlainLine + mail + rcpt + "DATA\r\n";
  const std::string message = "Subject: hi\r\n\r\nHello\r\n";
  const std::string large(100 << 10, 'x');  // goes out before the composition ends
  struct Case {
    const char* name;
    int replies;          // replies the server sends before the expired wait
    size_t writes_until;  // npos: reads expire; else writes expire after this many bytes
    std::string data;     // what the composition writes
    std::string result;
    std::string written;
    bool verdict_logged;  // the data-writer close logged its failure
  };
  const size_t npos = std::string::npos;
  const std::vector<std::string> replies = {
      kGreeting,    EhloReply({"AUTH PLAIN"}), "235 ok\r\n", "250 ok\r\n", "250 ok\r\n",
      "354 go\r\n", "250 queued\r\n"};
  const Case cases[] = {
      {"greeting", 0, npos, message,
       "SMTP dial error: no greeting from the server within 300 s (if the server expects TLS "
       "from the first byte, set smtp.ssl)",
       "", false},
      {"EHLO", 1, npos, message, "SMTP error (during auth): no reply from the server within 300 s",
       ehlo, false},
      {"AUTH", 2, npos, message, "SMTP error (during auth): no reply from the server within 300 s",
       ehlo + kAuthPlainLine, false},
      {"MAIL", 3, npos, message,
       "SMTP error (during mail from): no reply from the server within 300 s",
       ehlo + kAuthPlainLine + mail, false},
      {"RCPT", 4, npos, message,
       "SMTP error (during rcpt to): no reply from the server within 300 s",
       ehlo + kAuthPlainLine + mail + rcpt, false},
      {"DATA", 5, npos, message, "SMTP error (during data): no reply from the server within 120 s",
       head, false},
      {"end of the data", 6, npos, message,
       "no reply from the server within 600 s to the end of the data", head + message + ".\r\n",
       true},
      // After the 250 the message is accepted: the QUIT's silence is a warning.
      {"QUIT", 7, npos, message, "", head + message + ".\r\nQUIT\r\n", false},
      {"data stalls while the message is written", 6, head.size() + 1000, large,
       "the server took no data for 180 s", head + large.substr(0, 1000), false},
      {"data stalls at its last bytes", 6, head.size() + 10, message,
       "SMTP error (during data): the server took no data for 180 s",
       head + message.substr(0, 10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    h.compose = [&](base::Writer& w) { return w.Write(c.data); };
    for (int i = 0; i < c.replies; ++i) h.server.Send(replies[i]);
    if (c.writes_until == npos) {
      h.server.TimeOutRead();
    } else {
      h.server.TimeOutWritesAfter(c.writes_until);
    }
    h.server.Send("221 bye\r\n");  // never read: nothing waits for it

    base::Status st = h.Send(TestMail());
    EXPECT_EQ(st.message(), c.result);
    EXPECT_EQ(h.server.written, c.written);
    EXPECT_TRUE(h.server.closed);
    const bool quit = std::string(c.name) == "QUIT";
    EXPECT_EQ(h.Logged("Sending quit"), quit);
    EXPECT_EQ(h.Logged("warning SMTP error (during quit): no reply from the server within 60 s "
                       "to QUIT"),
              quit);
    EXPECT_EQ(h.Logged("SMTP error (during writer close): " + c.result), c.verdict_logged);
  }
}

TEST(SendMailTimeouts, HintsAtATlsAndPlainMixUp) {
  {
    SCOPED_TRACE("implicit TLS to a server that greets in plain text");
    SendMailHarness h;
    h.config.SSL = true;
    h.dial_error = "TLS handshake with 127.0.0.1:587: wrong version number";
    h.dial_error_kind = base::Status::Kind::kWrongProtocol;
    EXPECT_EQ(h.Send(TestMail()).message(),
              "TLS dial error: TLS handshake with 127.0.0.1:587: wrong version number (if the "
              "server starts in plain text, use smtp.tls instead of smtp.ssl)");
  }
  {
    SCOPED_TRACE("STARTTLS to a server that waits for a handshake first");
    SendMailHarness h;
    h.config.TLS = true;
    h.config.Timeout = 5;
    h.server.TimeOutRead();
    EXPECT_EQ(h.Send(TestMail()).message(),
              "SMTP dial error: no greeting from the server within 5 s (if the server expects TLS "
              "from the first byte, set smtp.ssl)");
  }
  // Other failures of the same steps get no hint.
  struct Case {
    const char* name;
    bool ssl;
    std::string dial_error;
    std::string greeting;
    std::string result;
  } cases[] = {
      {"an expired connect", false, "connect to 127.0.0.1:465: timed out after 60 s", "",
       "SMTP dial error: connect to 127.0.0.1:465: timed out after 60 s"},
      {"a greeting refused", false, "", "554 5.3.2 busy\r\n", "SMTP dial error: 554 5.3.2 busy"},
      {"a certificate refused", true, "TLS handshake with x: certificate verify failed", "",
       "TLS dial error: TLS handshake with x: certificate verify failed"},
      {"a greeting that never comes over TLS", true, "", "",
       "SMTP dial error: connection closed by server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMailHarness h;
    h.config.SSL = c.ssl;
    h.dial_error = c.dial_error;
    if (c.dial_error.find("timed out") != std::string::npos) {
      h.dial_error_kind = base::Status::Kind::kTimedOut;
    }
    h.server.Send(c.greeting);
    EXPECT_EQ(h.Send(TestMail()).message(), c.result);
  }
}

}  // namespace
}  // namespace larkpost::smtp
