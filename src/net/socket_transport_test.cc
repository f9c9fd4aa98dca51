// Tests of the TCP transport over loopback sockets, plain and TLS.

#include "net/socket_transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "net/tls_config.h"
#include "testing/good_server.h"
#include "testing/held_resolver.h"
#include "testing/scripted_server.h"
#include "testing/stuck_listener.h"
#include "testing/test_certs.h"

namespace larkpost::net {
namespace {

using testing::Close;
using testing::ConnectionRecord;
using testing::ReadData;
using testing::ReadLine;
using testing::Script;
using testing::ScriptedServer;
using testing::SendLine;
using testing::TestCert;
using testing::TestCerts;

// Reads until a line feed; "" when the stream ends or fails first.
std::string readLine(Transport& t) {
  std::string line;
  char c;
  while (line.empty() || line.back() != '\n') {
    auto n = t.Read(std::span<char>(&c, 1));
    if (!n.ok() || *n == 0) return "";
    line += c;
  }
  return line;
}

// Reads until the peer closes; fails the test on an error.
std::string readToEnd(Transport& t) {
  std::string all;
  char buf[256];
  for (;;) {
    auto n = t.Read(buf);
    EXPECT_TRUE(n.ok()) << n.error().message();
    if (!n.ok() || *n == 0) return all;
    all.append(buf, *n);
  }
}

std::unique_ptr<ScriptedServer> startServer(std::vector<Script> scripts) {
  auto server = ScriptedServer::Start(std::move(scripts));
  EXPECT_TRUE(server.ok()) << server.error().message();
  return server.ok() ? std::move(*server) : nullptr;
}

std::shared_ptr<TlsClientConfig> newConfig(const std::string& name, bool insecure) {
  auto config = TlsClientConfig::New(name, insecure);
  EXPECT_TRUE(config.ok()) << config.error().message();
  return config.ok() ? *config : nullptr;
}

// The server context, narrowed as a case needs it.
using Narrow = void (*)(SSL_CTX*);
void tls11Only(SSL_CTX* ctx) {
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
}
void noCommonSuite(SSL_CTX* ctx) {
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA256");
}

using Clock = std::chrono::steady_clock;

// A wait that ended at its bound: not before it, and not at a multiple of it.
void expectEndedAtBound(Clock::duration waited, std::chrono::milliseconds bound) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited);
  EXPECT_GE(ms, bound) << "ended after " << ms.count() << " ms";
  EXPECT_LT(ms, bound * 3 / 2) << "ended after " << ms.count() << " ms";
}

class SocketTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { certs_.TrustTestCA(); }

  struct Outcome {
    base::Status status;
    ConnectionRecord record;
    std::string greeting;
  };
  // A server that starts with a TLS handshake and greets; the client dials it
  // with DialTLS as `name` and reads the greeting.
  Outcome dialTLS(TestCert cert, Narrow narrow, const std::string& name, bool insecure) {
    auto ctx = certs_.NewServerCtx(cert);
    if (narrow) narrow(ctx.get());
    auto server = startServer({{testing::StartTLS(ctx), SendLine("220 hi")}});
    Outcome out;
    if (!server) return out;
    auto config = newConfig(name, insecure);
    auto transport = DialTLS(server->hostport(), *config, {});
    out.status = transport.status();
    if (transport.ok()) {
      out.greeting = readLine(**transport);
      (*transport)->Close();
    }
    out.record = server->Finish()[0];
    prefix_ = "TLS handshake with " + server->hostport() + ": ";
    return out;
  }

  const TestCerts& certs_ = TestCerts::Get();
  std::string prefix_;
};

TEST_F(SocketTransportTest, HandshakeAcceptsWhatVerificationAllows) {
  struct Case {
    const char* name;
    TestCert cert;
    std::string server_name;
    bool insecure;
    const char* sni;
  } cases[] = {
      {"trusted, host name", TestCert::kLocalhost, "localhost", false, "localhost"},
      {"trusted, IP address", TestCert::kLocalhost, "127.0.0.1", false, ""},
      {"insecure, self-signed", TestCert::kSelfSigned, "localhost", true, "localhost"},
      {"insecure, wrong name", TestCert::kOtherName, "localhost", true, "localhost"},
      {"insecure, untrusted CA, IP", TestCert::kUntrustedCA, "127.0.0.1", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = dialTLS(c.cert, nullptr, c.server_name, c.insecure);
    ASSERT_TRUE(out.status.ok()) << out.status.message();
    EXPECT_EQ(out.greeting, "220 hi\r\n");
    EXPECT_TRUE(out.record.tls);
    EXPECT_EQ(out.record.sni, c.sni);
  }
}

TEST_F(SocketTransportTest, HandshakeRefusesWithAReadableReason) {
  struct Case {
    const char* name;
    TestCert cert;
    Narrow narrow;
    const char* server_name;
    const char* reason;
  } cases[] = {
      {"wrong host name", TestCert::kOtherName, nullptr, "localhost",
       "certificate verify failed: hostname mismatch"},
      {"wrong IP address", TestCert::kOtherName, nullptr, "127.0.0.1",
       "certificate verify failed: IP address mismatch"},
      {"untrusted CA", TestCert::kUntrustedCA, nullptr, "localhost",
       "certificate verify failed: unable to get local issuer certificate"},
      {"self-signed", TestCert::kSelfSigned, nullptr, "localhost",
       "certificate verify failed: self-signed certificate"},
      {"TLS 1.1 only", TestCert::kLocalhost, tls11Only, "localhost",
       "tlsv1 alert protocol version (SSL alert number 70)"},
      {"none of the four suites", TestCert::kLocalhost, noCommonSuite, "localhost",
       "sslv3 alert handshake failure (SSL alert number 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = dialTLS(c.cert, c.narrow, c.server_name, false);
    ASSERT_FALSE(out.status.ok());
    EXPECT_EQ(out.status.message(), prefix_ + c.reason);
    EXPECT_FALSE(out.record.tls);
    EXPECT_FALSE(out.record.error.empty());
  }
}

TEST_F(SocketTransportTest, StartTLSUpgradesThePlainConnection) {
  auto ctx = certs_.NewServerCtx(TestCert::kLocalhost);
  auto server =
      startServer({{SendLine("220 hi"), ReadLine(), SendLine("220 go ahead"),
                    testing::StartTLS(ctx), ReadLine(), SendLine("250 secret"), ReadLine()}});
  ASSERT_NE(server, nullptr);
  auto transport = DialTCP(server->hostport(), {});
  ASSERT_TRUE(transport.ok()) << transport.error().message();
  Transport& t = **transport;
  EXPECT_EQ(readLine(t), "220 hi\r\n");
  EXPECT_FALSE(t.Encrypted());
  ASSERT_TRUE(t.Write("STARTTLS\r\n").ok());
  EXPECT_EQ(readLine(t), "220 go ahead\r\n");
  base::Status st = t.StartTLS(*newConfig("localhost", false));
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(t.Encrypted());
  ASSERT_TRUE(t.Write("EHLO localhost\r\n").ok());
  EXPECT_EQ(readLine(t), "250 secret\r\n");
  EXPECT_FALSE(t.StartTLS(*newConfig("localhost", false)).ok());
  t.Close();
  t.Close();
  EXPECT_FALSE(t.Write("QUIT\r\n").ok());

  const ConnectionRecord& rec = server->Finish()[0];
  EXPECT_TRUE(rec.tls);
  EXPECT_EQ(rec.sni, "localhost");
  EXPECT_EQ(rec.received, (std::vector<std::string>{"STARTTLS\r\n", "EHLO localhost\r\n"}));
}

TEST_F(SocketTransportTest, FailedStartTLSLeavesTheConnectionUnusable) {
  auto ctx = certs_.NewServerCtx(TestCert::kOtherName);
  auto server = startServer({{SendLine("220 hi"), testing::StartTLS(ctx)}});
  ASSERT_NE(server, nullptr);
  auto transport = DialTCP(server->hostport(), {});
  ASSERT_TRUE(transport.ok()) << transport.error().message();
  EXPECT_EQ(readLine(**transport), "220 hi\r\n");
  base::Status st = (*transport)->StartTLS(*newConfig("localhost", false));
  EXPECT_NE(st.message().find("hostname mismatch"), std::string::npos) << st.message();
  EXPECT_FALSE((*transport)->Encrypted());
  base::Status later = (*transport)->Write("QUIT\r\n");
  EXPECT_NE(later.message().find("closed after a failed TLS handshake"), std::string::npos)
      << later.message();
  (*transport)->Close();
  EXPECT_FALSE(server->Finish()[0].tls);
}

// The peer's close is the end of the stream (Read returns 0), and writing
// to it afterwards is an error value, not a SIGPIPE that ends the process.
TEST_F(SocketTransportTest, PeerCloseReadsAsEndThenWritesFail) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Script script = {SendLine("220 bye"), Close()};
    if (tls) {
      script.insert(script.begin(), testing::StartTLS(certs_.NewServerCtx(TestCert::kLocalhost)));
    }
    auto server = startServer({script});
    ASSERT_NE(server, nullptr);
    auto transport = tls ? DialTLS(server->hostport(), *newConfig("127.0.0.1", false), {})
                         : DialTCP(server->hostport(), {});
    ASSERT_TRUE(transport.ok()) << transport.error().message();
    EXPECT_EQ(readToEnd(**transport), "220 bye\r\n");
    char c;
    auto again = (*transport)->Read(std::span<char>(&c, 1));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0u);

    // The first write after the close may still be taken by the kernel; the
    // peer's reset then fails a later one.
    base::Status st;
    for (int i = 0; i < 1000 && st.ok(); ++i) st = (*transport)->Write("NOOP\r\n");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message().rfind("write to " + server->hostport() + ": ", 0), 0u) << st.message();
    server->Finish();
  }
}

// One Write of several MiB arrives whole and unchanged, over both streams.
TEST_F(SocketTransportTest, LargeWritesArriveWhole) {
  std::string data;
  for (int i = 0; data.size() < (4u << 20); ++i) data += "line " + std::to_string(i) + "\r\n";
  data += ".\r\n";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Script script = {ReadData(), SendLine("250 ok")};
    if (tls) {
      script.insert(script.begin(), testing::StartTLS(certs_.NewServerCtx(TestCert::kLocalhost)));
    }
    auto server = startServer({script});
    ASSERT_NE(server, nullptr);
    auto transport = tls ? DialTLS(server->hostport(), *newConfig("localhost", false), {})
                         : DialTCP(server->hostport(), {});
    ASSERT_TRUE(transport.ok()) << transport.error().message();
    base::Status st = (*transport)->Write(data);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(readLine(**transport), "250 ok\r\n");
    (*transport)->Close();
    const ConnectionRecord& rec = server->Finish()[0];
    ASSERT_EQ(rec.received.size(), 1u) << rec.error;
    EXPECT_TRUE(rec.received[0] == data);  // not EXPECT_EQ: no 4 MiB diff on failure
  }
}

TEST_F(SocketTransportTest, DialsNamesAndBracketedIPv6) {
  // "localhost" may resolve to ::1 first; the server listens on 127.0.0.1
  // only, so this also shows that every address is tried.
  auto server = startServer({{SendLine("220 v4")}});
  ASSERT_NE(server, nullptr);
  auto by_name = DialTCP("localhost:" + std::to_string(server->port()), {});
  ASSERT_TRUE(by_name.ok()) << by_name.error().message();
  EXPECT_EQ(readLine(**by_name), "220 v4\r\n");

  ScriptedServer::Options v6;
  v6.address = "::1";
  auto server6 = ScriptedServer::Start(
      {{SendLine("220 v6")},
       {testing::StartTLS(certs_.NewServerCtx(TestCert::kLocalhost)), SendLine("220 v6 TLS")}},
      v6);
  if (!server6.ok()) GTEST_SKIP() << "no ::1 here: " << server6.error().message();
  const std::string port6 = std::to_string((*server6)->port());
  auto bracketed = DialTCP("[::1]:" + port6, {});
  ASSERT_TRUE(bracketed.ok()) << bracketed.error().message();
  EXPECT_EQ(readLine(**bracketed), "220 v6\r\n");
  auto bare = DialTCP("::1:" + port6, {});
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().message(), "address ::1:" + port6 +
                                        ": too many colons in address (put an IPv6 address in "
                                        "square brackets: [::1])");

  // A bracketed literal as the TLS server name is checked as the address,
  // and sent as no server name.
  auto tls = DialTLS("[::1]:" + port6, *newConfig("[::1]", false), {});
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  EXPECT_EQ(readLine(**tls), "220 v6 TLS\r\n");
  (*bracketed)->Close();
  (*tls)->Close();
  const auto& records = (*server6)->Finish();
  EXPECT_TRUE(records[1].tls);
  EXPECT_EQ(records[1].sni, "");
}

TEST_F(SocketTransportTest, DialFailuresNameTheAddress) {
  // A bound socket that does not listen refuses connections, and holds its
  // port so nothing else can take it meanwhile.
  base::UniqueFd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(bound.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string refused = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {"", "missing port in address"},
      {"::1:25", "address ::1:25: too many colons in address (put an IPv6 address in square "
                 "brackets: [::1])"},
      {refused, "connect to " + refused + ": Connection refused"},
      {"127.0.0.1:smtp-nonesuch",
       "lookup 127.0.0.1:smtp-nonesuch: Servname not supported for ai_socktype"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto transport = DialTCP(c.address, {});
    ASSERT_FALSE(transport.ok());
    EXPECT_EQ(transport.error().message(), c.error);
  }
}

// Every wait for the peer ends at its bound: a read from a silent server, a
// handshake it never answers, a write it never takes, a connect that cannot
// complete, a name lookup that is never answered. The failure names the step
// and the bound, and the connection is closed: nothing more is said on it.
TEST_F(SocketTransportTest, WaitsEndAtTheirBound) {
  using std::chrono::milliseconds;
  const WaitLimit whole{milliseconds(500), WaitLimit::Kind::kWhole};
  const WaitLimit each{milliseconds(500), WaitLimit::Kind::kEachWait};
  const std::string big(16 << 20, 'x');  // more than the socket buffers hold
  auto tls_ctx = certs_.NewServerCtx(TestCert::kLocalhost);
  struct Case {
    const char* name;
    bool tls;
    Script script;
    WaitLimit limit;
    bool write;  // else read
    const char* what;
  } cases[] = {
      {"read from a silent server", false, {testing::Silence()}, whole, false, "read from"},
      {"read over TLS",
       true,
       {testing::StartTLS(tls_ctx), testing::Silence()},
       whole,
       false,
       "read from"},
      {"write to a server that stopped reading",
       false,
       {testing::StopReading()},
       each,
       true,
       "write to"},
      {"write over TLS",
       true,
       {testing::StartTLS(tls_ctx), testing::StopReading()},
       each,
       true,
       "write to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startServer({c.script});
    ASSERT_NE(server, nullptr);
    auto t = DialSocket(server->hostport(), {});
    ASSERT_TRUE(t.ok()) << t.error().message();
    if (c.tls) {
      ASSERT_TRUE((*t)->StartTLS(*newConfig("localhost", false)).ok());
    }
    const Clock::time_point start = Clock::now();
    (*t)->SetWaitLimit(c.limit);
    char buf[64];
    base::Status st = c.write ? (*t)->Write(big) : (*t)->Read(buf).status();
    expectEndedAtBound(Clock::now() - start, c.limit.bound);
    EXPECT_EQ(st.message(),
              fmt::format("{} {}: timed out after 500 ms", c.what, server->hostport()));
    EXPECT_TRUE(st.timed_out());
    EXPECT_EQ((*t)->fd(), -1);
    EXPECT_EQ((*t)->Write("QUIT\r\n").message(), st.message());
    server->Stop();
  }

  {
    SCOPED_TRACE("a TLS handshake the server never answers");
    auto server = startServer({{testing::Silence()}});
    ASSERT_NE(server, nullptr);
    const Clock::time_point start = Clock::now();
    auto t = DialTLS(server->hostport(), *newConfig("localhost", false),
                     DialLimits{milliseconds(0), milliseconds(300)});
    expectEndedAtBound(Clock::now() - start, milliseconds(300));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(),
              "TLS handshake with " + server->hostport() + ": timed out after 300 ms");
    EXPECT_TRUE(t.error().timed_out());
    // The client hello reached the server; nothing came after it.
    EXPECT_EQ(server->Finish()[0].received.size(), 1u);
  }
  {
    SCOPED_TRACE("a connect that cannot complete");
    auto stuck = testing::StuckListener::Start();
    ASSERT_TRUE(stuck.ok()) << stuck.error().message();
    const Clock::time_point start = Clock::now();
    auto t = DialTCP((*stuck)->hostport(), DialLimits{std::chrono::seconds(1), milliseconds(0)});
    expectEndedAtBound(Clock::now() - start, std::chrono::seconds(1));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "connect to " + (*stuck)->hostport() + ": timed out after 1 s");
    EXPECT_TRUE(t.error().timed_out());
  }
  {
    SCOPED_TRACE("a name lookup that is never answered");
    testing::HeldResolver held;
    const Clock::time_point start = Clock::now();
    auto t =
        DialSocket("mx.example.org:25", DialLimits{milliseconds(200), milliseconds(0)}, held.Get());
    expectEndedAtBound(Clock::now() - start, milliseconds(200));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "lookup mx.example.org:25: timed out after 200 ms");
    EXPECT_TRUE(t.error().timed_out());
  }
}

// A reply wait counts from the command, however soon the peer acknowledges
// it. A server that read the command and then says nothing ends the wait at
// its bound: TCP acknowledges what it read a moment later (after a first
// exchange the acknowledgement is delayed, to ride on a reply), and that is
// no answer.
TEST_F(SocketTransportTest, AnAcknowledgedCommandDoesNotRestartTheReplyWait) {
  const std::chrono::milliseconds bound(300);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Script script = {SendLine("220 hi"), ReadLine(), SendLine("250 hello"), ReadLine(),
                     testing::Silence()};
    if (tls) {
      script.insert(script.begin(), testing::StartTLS(certs_.NewServerCtx(TestCert::kLocalhost)));
    }
    auto server = startServer({script});
    ASSERT_NE(server, nullptr);
    auto t = DialSocket(server->hostport(), {});
    ASSERT_TRUE(t.ok()) << t.error().message();
    if (tls) {
      ASSERT_TRUE((*t)->StartTLS(*newConfig("localhost", false)).ok());
    }
    EXPECT_EQ(readLine(**t), "220 hi\r\n");
    ASSERT_TRUE((*t)->Write("EHLO localhost\r\n").ok());
    EXPECT_EQ(readLine(**t), "250 hello\r\n");

    const Clock::time_point start = Clock::now();
    (*t)->SetWaitLimit({bound, WaitLimit::Kind::kWhole});
    ASSERT_TRUE((*t)->Write("MAIL FROM:<robot@example.org>\r\n").ok());
    char buf[64];
    base::Status st = (*t)->Read(buf).status();
    expectEndedAtBound(Clock::now() - start, bound);
    EXPECT_EQ(st.message(), "read from " + server->hostport() + ": timed out after 300 ms");
    EXPECT_TRUE(st.timed_out());
    const ConnectionRecord& rec = server->Finish()[0];
    EXPECT_EQ(rec.received, (std::vector<std::string>{"EHLO localhost\r\n",
                                                      "MAIL FROM:<robot@example.org>\r\n"}));
  }
}

// A slow peer that keeps taking the data never trips the upload's bound,
// which restarts whenever the kernel takes more of the bytes.
TEST_F(SocketTransportTest, ASlowButMovingPeerNeverTimesOut) {
  using std::chrono::milliseconds;
  std::string data(8 << 20, 'y');  // about 3 s at the server's pace
  data += "\r\n.\r\n";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Script script = {testing::ReadDataSlowly(256 << 10, milliseconds(100)), SendLine("250 ok")};
    if (tls) {
      script.insert(script.begin(), testing::StartTLS(certs_.NewServerCtx(TestCert::kLocalhost)));
    }
    auto server = startServer({script});
    ASSERT_NE(server, nullptr);
    auto t = DialSocket(server->hostport(), {});
    ASSERT_TRUE(t.ok()) << t.error().message();
    if (tls) {
      ASSERT_TRUE((*t)->StartTLS(*newConfig("localhost", false)).ok());
    }
    (*t)->SetWaitLimit({std::chrono::seconds(1), WaitLimit::Kind::kEachWait});
    base::Status st = (*t)->Write(data);
    ASSERT_TRUE(st.ok()) << st.message();
    // The reply counts from here, and the peer still has to read what the
    // socket buffers hold (some MiB, a few seconds at its pace).
    (*t)->SetWaitLimit({std::chrono::seconds(30), WaitLimit::Kind::kWhole});
    EXPECT_EQ(readLine(**t), "250 ok\r\n");
    (*t)->Close();
    const ConnectionRecord& rec = server->Finish()[0];
    ASSERT_EQ(rec.received.size(), 1u) << rec.error;
    EXPECT_EQ(rec.received[0].size(), data.size());
  }
}

// A server that speaks plain text where the client expects TLS is told
// apart from other handshake failures.
TEST_F(SocketTransportTest, APlainTextGreetingIsNoTlsHandshake) {
  auto server = startServer({{SendLine("220 mx.example.com ESMTP"), testing::Silence()}});
  ASSERT_NE(server, nullptr);
  auto t = DialTLS(server->hostport(), *newConfig("localhost", false), {});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(),
            "TLS handshake with " + server->hostport() + ": wrong version number");
  EXPECT_EQ(t.error().kind(), base::Status::Kind::kWrongProtocol);
}

TEST_F(SocketTransportTest, SocketIsNonBlockingKeepsAliveEvery15SecondsAndClosesOnExec) {
  auto server = startServer({{SendLine("220 hi")}});
  ASSERT_NE(server, nullptr);
  auto transport = DialSocket(server->hostport(), {});
  ASSERT_TRUE(transport.ok()) << transport.error().message();
  const int fd = (*transport)->fd();
  auto option = [fd](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
}  // namespace larkpost::net
