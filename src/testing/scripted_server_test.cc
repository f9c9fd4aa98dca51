/*
 * Tests ScriptedServer from the client side over net::Transport. The tests cover a full STARTTLS
 * dialogue with the GoodServer script, and one script per connection followed by refusal. They
 * also check the error recorded when a client leaves early or sends bytes before the handshake,
 * and a destructor that ends waits at once. readReply and exchange speak the SMTP reply format
 * byte by byte, and each test checks the records Finish returns after the client is done.
 */
#include "testing/scripted_server.h"

#include <gtest/gtest.h>

#include "net/socket_transport.h"
#include "net/tls_config.h"
#include "testing/good_server.h"
#include "testing/test_certs.h"

namespace larkpost::testing {
namespace {

using net::Transport;

// Reads one reply (all its lines) from `t`; "" when the stream ends first.
std::string readReply(Transport& t) {
  std::string reply, line;
  char c;
  for (;;) {
    // One byte per read, so nothing after the reply's last LF is consumed.
    auto n = t.Read(std::span<char>(&c, 1));
    if (!n.ok() || *n == 0) return "";
    line += c;
    if (c != '\n') continue;
    reply += line;
    // A line continues the reply when its fourth character is '-': "250-localhost" reads on, "250
    // STARTTLS" ends it, and so does any line shorter than 4.
    if (line.size() < 4 || line[3] != '-') return reply;
    line.clear();
  }
}

std::string exchange(Transport& t, const std::string& line) {
  if (base::Status st = t.Write(line); !st.ok()) return st.message();
  return readReply(t);
}

std::unique_ptr<Transport> dial(const ScriptedServer& server) {
  auto t = net::DialTCP(server.hostport(), {});
  // EXPECT rather than ASSERT because this helper returns a value; callers check for nullptr.
  EXPECT_TRUE(t.ok()) << t.error().message();
  return t.ok() ? std::move(*t) : nullptr;
}

TEST(ScriptedServer, GoodServerAnswersAWholeStartTLSDialogue) {
  const TestCerts& certs = TestCerts::Get();
  certs.TrustTestCA();
  GoodServerOptions options;
  options.starttls = certs.NewServerCtx(TestCert::kLocalhost);
  auto server = ScriptedServer::Start({GoodServer(options)});
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto t = dial(**server);
  ASSERT_NE(t, nullptr);

  EXPECT_EQ(readReply(*t), "220 localhost ESMTP scripted\r\n");
  EXPECT_EQ(exchange(*t, "EHLO localhost\r\n"),
            "250-localhost\r\n250-AUTH PLAIN LOGIN\r\n250-8BITMIME\r\n250 STARTTLS\r\n");
  EXPECT_EQ(exchange(*t, "STARTTLS\r\n"), "220 2.0.0 Ready to start TLS\r\n");
  auto config = net::TlsClientConfig::New("localhost", false);
  ASSERT_TRUE(config.ok());
  ASSERT_TRUE(t->StartTLS(**config).ok());
  EXPECT_EQ(exchange(*t, "EHLO localhost\r\n"),
            "250-localhost\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n");
  EXPECT_EQ(exchange(*t, "AUTH LOGIN\r\n"), "334 VXNlcm5hbWU6\r\n");
  EXPECT_EQ(exchange(*t, "dXNlcg==\r\n"), "334 UGFzc3dvcmQ6\r\n");
  EXPECT_EQ(exchange(*t, "cGFzcw==\r\n"), "235 2.7.0 Authentication successful\r\n");
  EXPECT_EQ(exchange(*t, "MAIL FROM:<a@example.com>\r\n"), "250 2.0.0 OK\r\n");
  EXPECT_EQ(exchange(*t, "DATA\r\n"), "354 End data with <CR><LF>.<CR><LF>\r\n");
  // The end-of-data line split over two writes, and a stuffed dot before it.
  ASSERT_TRUE(t->Write("Subject: x\r\n\r\n..not the end\r\n").ok());
  // The previous write ended in CR LF, so this ".\r\n" completes the terminator across two reads,
  // while the stuffed "..not the end" line is recorded as sent.
  EXPECT_EQ(exchange(*t, ".\r\n"), "250 2.0.0 OK: queued\r\n");
  EXPECT_EQ(exchange(*t, "QUIT\r\n"), "221 2.0.0 Bye\r\n");
  EXPECT_EQ(readReply(*t), "");  // closed after 221

  const ConnectionRecord& rec = (*server)->Finish()[0];
  EXPECT_EQ(rec.error, "");
  EXPECT_TRUE(rec.tls);
  EXPECT_EQ(rec.received,
            (std::vector<std::string>{"EHLO localhost\r\n", "STARTTLS\r\n", "EHLO localhost\r\n",
                                      "AUTH LOGIN\r\n", "dXNlcg==\r\n", "cGFzcw==\r\n",
                                      "MAIL FROM:<a@example.com>\r\n", "DATA\r\n",
                                      "Subject: x\r\n\r\n..not the end\r\n.\r\n", "QUIT\r\n"}));
}

TEST(ScriptedServer, RunsOneScriptPerConnectionThenRefuses) {
  auto server = ScriptedServer::Start({{SendLine("220 one")}, {SendLine("220 two")}});
  ASSERT_TRUE(server.ok()) << server.error().message();
  for (const char* greeting : {"220 one\r\n", "220 two\r\n"}) {
    auto t = dial(**server);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(readReply(*t), greeting);
    // After its one step the script ends and the connection closes when the Connection object
    // goes.
    EXPECT_EQ(readReply(*t), "");  // the script ran out: closed
  }
  const auto& records = (*server)->Finish();
  EXPECT_TRUE(records[0].accepted && records[1].accepted);
  // Both scripts are used, so serve has closed the listener and a third connection is refused.
  EXPECT_FALSE(net::DialTCP((*server)->hostport(), {}).ok());
}

// In the last case ReadLine takes "STARTTLS\r\n" and leaves the 8 bytes of "EHLO x\r\n" buffered,
// which StartTLS rejects; the Respond case ends normally with an empty error.
TEST(ScriptedServer, RecordsWhyAScriptEndedEarly) {
  struct Case {
    const char* name;
    Script script;
    std::string client_sends;
    std::string reply;  // read before the client leaves; "": none
    std::vector<std::string> received;
    std::string error;
  } cases[] = {
      {"client leaves mid-line",
       {ReadLine(), ReadLine()},
       "EHLO x\r\nQU",
       "",
       {"EHLO x\r\n", "QU"},
       "client closed the connection in the middle of a line"},
      {"client leaves mid-data",
       {ReadData()},
       "Subject: x\r\n\r\nbody\r\n",
       "",
       {"Subject: x\r\n\r\nbody\r\n"},
       "client closed the connection before the end of the data"},
      {"client leaves between commands",
       {Respond(
           [](const std::string&, const ConnectionRecord&) { return Script{SendLine("250 ok")}; })},
       "NOOP\r\n",
       "250 ok\r\n",
       {"NOOP\r\n"},
       ""},
      {"plain text before the handshake",
       {ReadLine(), StartTLS(TestCerts::Get().NewServerCtx(TestCert::kLocalhost))},
       "STARTTLS\r\nEHLO x\r\n",
       "",
       {"STARTTLS\r\n"},
       "client sent 8 bytes before the TLS handshake"},
  };
  // Each case gets its own server so records and errors do not mix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = ScriptedServer::Start({c.script});
    ASSERT_TRUE(server.ok()) << server.error().message();
    auto t = dial(**server);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->Write(c.client_sends).ok());
    if (!c.reply.empty()) {
      EXPECT_EQ(readReply(*t), c.reply);
    }
    // Closing before Finish lets the script end at the end of stream instead of the idle limit.
    t->Close();
    const ConnectionRecord& rec = (*server)->Finish()[0];
    EXPECT_EQ(rec.received, c.received);
    EXPECT_EQ(rec.error, c.error);
  }
}

// The first server is destroyed while waiting in accept with no client, and its scope must end
// without waiting for the idle limit.
TEST(ScriptedServer, DestructorCutsEveryWaitShort) {
  // Waiting for a client that never comes.
  { auto idle = ScriptedServer::Start({{SendLine("220 never seen")}}); }
  // Stalling far longer than any test runs, with a client connected.
  auto server = ScriptedServer::Start({{StallThenClose(std::chrono::hours(1))}});
  ASSERT_TRUE(server.ok());
  auto t = dial(**server);
  ASSERT_NE(t, nullptr);
  // The wake signal cuts the hour-long stall short, the connection closes, and the client reads
  // end of stream.
  server->reset();
  EXPECT_EQ(readReply(*t), "");
}

}  // namespace
}  // namespace larkpost::testing
