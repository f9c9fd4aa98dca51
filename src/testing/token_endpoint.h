// TokenEndpoint: a scripted HTTPS OAuth 2.0 token endpoint on 127.0.0.1,
// run as a child process (src/testing/token_endpoint.py), that answers each
// request as the test says and records what it received.
//
// Typical use:
//   TestCerts::Get().TrustTestCA();
//   auto endpoint = TokenEndpoint::Start(
//       {.responses = {{.body = R"({"access_token":"at","token_type":"Bearer"})"}}});
//   ASSERT_TRUE(endpoint.ok()) << endpoint.error().message();
//   ... request a token from (*endpoint)->url() ...
//   std::vector<TokenEndpoint::Request> seen = (*endpoint)->Requests();
//   EXPECT_EQ(seen[0].body, "grant_type=...");
//
// Nothing here can hang a test: the start waits at most kStartLimit for the
// port, a silent reply holds only the client, and the destructor kills the
// process (which also dies with the test binary) and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace larkpost::testing {

/// One scripted answer of the endpoint.
struct TokenResponse {
  int status = 200;
  std::string body{};  // sent as it is
  std::string content_type = "application/json";
  /// Read and record the request, then never answer (the connection stays
  /// open until the endpoint is destroyed).
  bool silent = false;
  /// When positive, the head goes out at once and the body one byte at a
  /// time, this long apart.
  std::chrono::milliseconds trickle{0};
};

struct TokenEndpointOptions {
  /// The certificate presented (with its key), from TestCerts::Get().
  TestCert cert = TestCert::kLocalhost;
  /// The answers, one per request in order; the last answers every request
  /// after it. Empty: every request gets 200 with an empty body.
  std::vector<TokenResponse> responses{};
};

class TokenEndpoint {
 public:
  /// The longest Start() waits for the endpoint to listen.
  static constexpr std::chrono::seconds kStartLimit{20};

  /// What one request carried. Header values and the body are the bytes
  /// received.
  struct Request {
    std::string method;                                        // "POST"
    std::string path;                                          // "/token"
    std::vector<std::pair<std::string, std::string>> headers;  // in order received
    std::string body;
    /// The value of the first header named `name` (any case); nullopt when
    /// there is none.
    std::optional<std::string> Header(std::string_view name) const;
  };

  /// Starts the endpoint and waits until it listens. Fails when the process
  /// cannot be started or does not report its port within kStartLimit (the
  /// text then holds what it wrote to standard error).
  static base::Result<std::unique_ptr<TokenEndpoint>> Start(const TokenEndpointOptions& options);

  /// Kills the process and waits for it.
  ~TokenEndpoint();
  TokenEndpoint(const TokenEndpoint&) = delete;
  TokenEndpoint& operator=(const TokenEndpoint&) = delete;

  uint16_t port() const { return port_; }
  /// "https://127.0.0.1:<port>/token".
  std::string url() const;
  /// Every request that arrived whole so far, in order. A request is
  /// recorded before it is answered, so after a reply reached the client its
  /// request is here. A record that cannot be read fails the test.
  std::vector<Request> Requests() const;

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit TokenEndpoint(Key) {}

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace larkpost::testing
