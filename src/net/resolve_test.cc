// Tests of the bounded name lookup, with stand-in resolvers: what reaches
// the resolver, how its failures read, and a lookup abandoned at its bound.

#include "net/resolve.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "testing/held_resolver.h"

namespace larkpost::net {
namespace {

using std::chrono::milliseconds;

TEST(Resolve, PassesTheSplitAddressAndReadsTheResolversAnswer) {
  struct Case {
    std::string hostport;
    int rc;            // what the resolver returns
    int err;           // the errno it leaves
    const char* host;  // what it was asked; nullptr: this machine
    const char* port;
    std::string message;  // "" for success
    base::Status::Kind kind;
  } cases[] = {
      {"mx.example.org:25", 0, 0, "mx.example.org", "25", "", base::Status::Kind::kOther},
      {"[::1]:587", 0, 0, "::1", "587", "", base::Status::Kind::kOther},
      {":25", 0, 0, nullptr, "25", "", base::Status::Kind::kOther},
      {"mx.example.org:", 0, 0, "mx.example.org", "0", "", base::Status::Kind::kOther},
      {"mx.example.org:25", EAI_AGAIN, 0, "mx.example.org", "25",
       "lookup mx.example.org:25: Temporary failure in name resolution",
       base::Status::Kind::kTransient},
      {"nowhere.example.org:25", EAI_NONAME, 0, "nowhere.example.org", "25",
       "lookup nowhere.example.org:25: Name or service not known", base::Status::Kind::kOther},
      // errno is the lookup thread's own; it must travel with the result.
      {"mx.example.org:25", EAI_SYSTEM, EMFILE, "mx.example.org", "25",
       "lookup mx.example.org:25: Too many open files", base::Status::Kind::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostport + " " + std::to_string(c.rc));
    std::string asked_host = "(not asked)";
    std::string asked_port;
    // Resolve waits for this lookup, so the captures outlive it.
    Resolver resolver = [&](const char* host, const char* port, const addrinfo* hints,
                            addrinfo** found) {
      asked_host = host ? host : "(null)";
      asked_port = port;
      if (c.rc != 0) {
        errno = c.err;
        return c.rc;
      }
      return ::getaddrinfo("127.0.0.1", port, hints, found);
    };
    auto addrs = Resolve(c.hostport, milliseconds(5000), resolver);
    EXPECT_EQ(asked_host, c.host ? c.host : "(null)");
    EXPECT_EQ(asked_port, c.port);
    if (c.message.empty()) {
      ASSERT_TRUE(addrs.ok()) << addrs.error().message();
      ASSERT_NE(addrs->get(), nullptr);
      EXPECT_EQ((*addrs)->ai_socktype, SOCK_STREAM);
      EXPECT_EQ((*addrs)->ai_protocol, IPPROTO_TCP);
      continue;
    }
    ASSERT_FALSE(addrs.ok());
    EXPECT_EQ(addrs.error().message(), c.message);
    EXPECT_EQ(addrs.error().kind(), c.kind);
  }
}

// A name server that does not answer ends the lookup at its bound. The
// lookup goes on behind, and when it does finish it drops all it held (the
// resolver and the addresses it found) on its own: the sanitizers see no
// leak and no use of the caller's memory after it returned.
TEST(Resolve, AnUnansweredLookupIsAbandonedAtItsBound) {
  const milliseconds bound(200);
  testing::HeldResolver held;
  const auto start = std::chrono::steady_clock::now();
  auto addrs = Resolve("mx.example.org:25", bound, held.Get());
  const auto waited =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_FALSE(addrs.ok());
  EXPECT_EQ(addrs.error().message(), "lookup mx.example.org:25: timed out after 200 ms");
  EXPECT_TRUE(addrs.error().timed_out());
  EXPECT_GE(waited, bound);
  EXPECT_LT(waited, bound * 3 / 2);

  held.Release();
  EXPECT_TRUE(held.AllDropped(milliseconds(10000)));
}

}  // namespace
}  // namespace larkpost::net
