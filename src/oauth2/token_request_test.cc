// The token request against a real HTTPS endpoint on loopback (the form on
// the wire, the endpoint's refusals, TLS trust, the bounds), the reply's
// edge cases as a pure function, and the refresh token written back.

#include "oauth2/token_request.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "oauth2/curl_library.h"
#include "oauth2/refresh_token_file.h"
#include "testing/held_resolver.h"
#include "testing/scoped_env.h"
#include "testing/stuck_listener.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"
#include "testing/token_endpoint.h"

namespace larkpost::oauth2 {
namespace {

using testing::TempDir;
using testing::TestCert;
using testing::TestCerts;
using testing::TokenEndpoint;
using testing::TokenEndpointOptions;
using testing::TokenResponse;

constexpr Limits kShort{std::chrono::seconds(5), std::chrono::seconds(5)};
// smtp.timeout 1.
constexpr Limits kOneSecond{std::chrono::seconds(1), std::chrono::seconds(1)};

// Before every test in this fixture, SetUp makes the test CA trusted, so certificates it signed
// pass RequestToken's TLS check. A certificate from TestCert::kUntrustedCA must still fail that
// check.
class TokenRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { TestCerts::Get().TrustTestCA(); }

  // Starts an endpoint that answers options.responses in turn. If the start fails, it records a
  // non-fatal failure and returns null, so every caller must ASSERT_TRUE the pointer before using
  // it.
  std::unique_ptr<TokenEndpoint> StartEndpoint(TokenEndpointOptions options) {
    auto endpoint = TokenEndpoint::Start(options);
    if (!endpoint.ok()) {
      ADD_FAILURE() << endpoint.error().message();
      return nullptr;
    }
    // The Result is moved so that value() hands over the unique_ptr, which cannot be copied.
    return std::move(endpoint).value();
  }
};

// The refresh_token grant with every field holding characters that need encoding, so the posted
// body checks FormBody's order and encoding. For example, "/" becomes %2F, a blank %20, "+" %2B,
// "=" %3D and "&" %26, while "-", ".", "_" and "~" pass unchanged.
TEST_F(TokenRequestTest, RefreshGrantSendsTheFormAndReturnsTheRotatedToken) {
  // token_type comes in lower case and is still accepted. expires_in is sent, but TokenReply has
  // no field for it.
  auto endpoint = StartEndpoint({.responses = {{.body = R"({"access_token":"at-1",
      "token_type":"bearer","expires_in":3599,"refresh_token":"rt-2"})"}}});
  ASSERT_TRUE(endpoint);
  const TokenRequest request{.url = endpoint->url(),
                             .client_id = "app id/1",
                             .client_secret = "s+cr=t&x",
                             .refresh_token = "rt-1.A~b_c-d/e",
                             .scope = "https://outlook.office.com/SMTP.Send offline_access"};

  base::Result<TokenReply> reply = RequestToken(request, kShort);

  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->access_token, "at-1");
  // The reply's new refresh token is returned in place of the one sent (rt-1), for the caller to
  // keep.
  EXPECT_EQ(reply->refresh_token, "rt-2");
  // Requests() lists what the endpoint received. Exactly one entry means the request was made
  // once, with no retry.
  const std::vector<TokenEndpoint::Request> seen = endpoint->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/token");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  // Traced through FormBody: client_id "app id/1" becomes app%20id%2F1, and the scope's "://"
  // becomes %3A%2F%2F.
  EXPECT_EQ(seen[0].body,
            "grant_type=refresh_token&refresh_token=rt-1.A~b_c-d%2Fe&client_id=app%20id%2F1"
            "&client_secret=s%2Bcr%3Dt%26x"
            "&scope=https%3A%2F%2Foutlook.office.com%2FSMTP.Send%20offline_access");
}

// An empty refresh_token selects client_credentials and leaves the refresh_token field out of the
// form. A reply with nothing but access_token is still a grant, with an empty refresh token.
TEST_F(TokenRequestTest, ClientCredentialsGrantWithoutTokenTypeOrNewRefreshToken) {
  auto endpoint = StartEndpoint({.responses = {{.body = R"({"access_token":"at-cc"})"}}});
  ASSERT_TRUE(endpoint);

  base::Result<TokenReply> reply = RequestToken({.url = endpoint->url(),
                                                 .client_id = "app",
                                                 .client_secret = "sec",
                                                 .refresh_token = "",
                                                 .scope = "a b"},
                                                kShort);

  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->access_token, "at-cc");
  EXPECT_EQ(reply->refresh_token, "");
  const auto seen = endpoint->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body,
            "grant_type=client_credentials&client_id=app&client_secret=sec&scope=a%20b");
}

// Every refusal and bad reply with its exact text and whether it may pass by
// itself; the endpoint answers the rows in order.
TEST_F(TokenRequestTest, EndpointRefusalsAndBadReplies) {
  // url is filled in per row once the endpoint's address is known. The secrets "s+cret" and
  // "rt-old" are what the redaction rows expect to find cut out of the reply's text.
  const TokenRequest base{.url = "",
                          .client_id = "app",
                          .client_secret = "s+cret",
                          .refresh_token = "rt-old",
                          .scope = ""};
  // want is the cause that follows the common "OAuth 2.0 token request to ..." prefix. transient
  // is whether the error may pass by itself.
  struct Row {
    const char* name;
    TokenResponse response;
    std::string want;
    bool transient;
  };
  // 500 and 429 are transient and the other statuses permanent; 302 is returned as is because no
  // redirect is followed. In the redaction rows the plain refresh token, the percent-encoded
  // secret "s%2Bcret", the Basic credential and an echoed access token each become [redacted]. The
  // JSON line feed comes out as the two characters backslash and n. The last body is
  // kMaxReplyBytes + 1 blanks, one byte over the limit.
  const std::vector<Row> rows = {
      {"invalid grant with description",
       {.status = 400,
        .body = R"({"error":"invalid_grant","error_description":"AADSTS70008: expired"})"},
       "HTTP 400: invalid_grant: AADSTS70008: expired",
       false},
      {"401 with error only",
       {.status = 401, .body = R"({"error":"invalid_client"})"},
       "HTTP 401: invalid_client",
       false},
      {"500 not JSON",
       {.status = 500, .body = "<html>oops</html>", .content_type = "text/html"},
       "HTTP 500",
       true},
      {"429", {.status = 429, .body = "{}"}, "HTTP 429", true},
      {"redirect not followed", {.status = 302, .body = ""}, "HTTP 302", false},
      {"200 not JSON",
       {.body = "access_token=x", .content_type = "text/plain"},
       "the reply is not JSON",
       false},
      {"200 without access_token",
       {.body = R"({"token_type":"Bearer"})"},
       "the reply has no access_token",
       false},
      {"token type mac",
       {.body = R"({"access_token":"at","token_type":"mac"})"},
       R"(the reply's token_type is "mac", not Bearer)",
       false},
      {"echoed secrets redacted",
       {.status = 400,
        .body = R"({"error":"invalid_request","error_description":"bad rt-old for s%2Bcret, )"
                R"(Basic YXBwOnMrY3JldA==\nnext"})"},
       "HTTP 400: invalid_request: bad [redacted] for [redacted], Basic [redacted]\\nnext",
       false},
      {"echoed access token redacted",
       {.body = R"({"access_token":"at-9","token_type":"at-9"})"},
       R"(the reply's token_type is "[redacted]", not Bearer)",
       false},
      {"reply too long",
       {.body = std::string(kMaxReplyBytes + 1, ' ')},
       "the reply is too long",
       false},
  };
  // All rows' responses are queued on one endpoint, which answers them in order. The loop below
  // must therefore send one request per row, in the same order.
  TokenEndpointOptions options;
  for (const Row& row : rows) options.responses.push_back(row.response);
  auto endpoint = StartEndpoint(options);
  ASSERT_TRUE(endpoint);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh copy of base, with only the url replaced.
    TokenRequest request = base;
    request.url = endpoint->url();
    base::Result<TokenReply> reply = RequestToken(request, kShort);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(),
              "OAuth 2.0 token request to \"127.0.0.1\" failed: " + row.want);
    EXPECT_EQ(reply.error().transient(), row.transient);
    // None of these rows lets a bound expire, so timed_out must stay false even for the transient
    // ones.
    EXPECT_FALSE(reply.error().timed_out());
  }
  // One request per row reached the endpoint, including the 302 and the over-long reply: each
  // failure came from the answer, not from a request that never arrived.
  EXPECT_EQ(endpoint->Requests().size(), rows.size());
}

// The endpoint's certificate comes from a CA that SetUp does not trust. The handshake fails with
// libcurl's certificate text, and the failure is permanent.
TEST_F(TokenRequestTest, UntrustedCertificateNeverGetsTheForm) {
  auto endpoint = StartEndpoint(
      {.cert = TestCert::kUntrustedCA, .responses = {{.body = R"({"access_token":"at"})"}}});
  ASSERT_TRUE(endpoint);

  base::Result<TokenReply> reply = RequestToken({.url = endpoint->url(),
                                                 .client_id = "app",
                                                 .client_secret = "",
                                                 .refresh_token = "rt-secret",
                                                 .scope = ""},
                                                kShort);

  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(),
            "OAuth 2.0 token request to \"127.0.0.1\" failed: "
            "SSL certificate problem: unable to get local issuer certificate");
  EXPECT_FALSE(reply.error().transient());
  // No request was received: the TLS check failed before the form, and the refresh token in it,
  // left the client.
  EXPECT_TRUE(endpoint->Requests().empty());
}

// A name is looked up with the resolver given, as the SMTP host's is, and
// libcurl connects to what it found: here "localhost", which the stand-in
// resolver answers with 127.0.0.1, where the endpoint listens (the test
// certificate names localhost too).
TEST_F(TokenRequestTest, ANameIsLookedUpWithTheResolverGiven) {
  auto endpoint = StartEndpoint({.responses = {{.body = R"({"access_token":"at-named"})"}}});
  ASSERT_TRUE(endpoint);
  // Records each lookup as host:service, so the test can check what was asked and how often.
  std::vector<std::string> asked;
  const net::Resolver resolver = [&asked](const char* host, const char* service,
                                          const addrinfo* hints, addrinfo** found) {
    asked.push_back(fmt::format("{}:{}", host, service));
    return ::getaddrinfo("127.0.0.1", service, hints, found);
  };

  // The host is written "LocalHost" in mixed case. The expected lookup below shows it goes to the
  // resolver exactly as written, with the URL's port as the service.
  base::Result<TokenReply> reply = RequestToken(
      {.url = fmt::format("https://LocalHost:{}/token", endpoint->port()),
       .client_id = "app",
       .client_secret = "",
       .refresh_token = "rt",
       .scope = ""},
      kShort, resolver);

  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->access_token, "at-named");
  // A single entry: the endpoint's name went through the given resolver once.
  EXPECT_EQ(asked, std::vector<std::string>{fmt::format("LocalHost:{}", endpoint->port())});
}

// A listener whose connections complete in the kernel's backlog and are
// never accepted: TCP connects, and the TLS handshake never gets an answer.
struct MuteListener {
  base::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  MuteListener() {
    // Port 0 lets the kernel choose a free port; getsockname then reads back the one it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A backlog of 8 is far more than the single connection the TLS-handshake row makes.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd.get(), 8) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen: " << strerror(errno);
    }
    // If any step failed, the port read here is 0 and the row using it will fail, on top of the
    // failure already added.
    port = ntohs(addr.sin_port);
  }
};

// However the endpoint or its name server stalls, the request ends at
// smtp.timeout (1 s here), counted from its start, and says which step was
// under way: the lookup (a name server that never answers), the connection
// (a port where the connect never completes), the TLS handshake (a peer
// that never answers the client's hello), the reply (an endpoint that has
// the request and stays silent, or that trickles the body a byte every
// 200 ms, which would take 8 s).
TEST_F(TokenRequestTest, EveryStallEndsWithinTheBoundNamingTheStep) {
  // This endpoint receives the request and never answers it, so only the whole bound can end the
  // wait for the reply.
  auto silent = StartEndpoint({.responses = {{.silent = true}}});
  ASSERT_TRUE(silent);
  // A byte arrives every 200 ms, so the reply is never silent for 1 s. The request can only be
  // ended by limits.whole, counted from its start.
  auto trickling = StartEndpoint({.responses = {{.body = R"({"access_token":"at-trickled!!"})",
                                                 .trickle = std::chrono::milliseconds(200)}}});
  ASSERT_TRUE(trickling);
  // Connects to this listener never complete, which puts the stall in the connection step.
  auto stuck = testing::StuckListener::Start();
  ASSERT_TRUE(stuck.ok()) << stuck.error().message();
  MuteListener mute;
  // Lookups made through held.Get() do not return until held.Release() is called below.
  testing::HeldResolver held;

  struct Row {
    const char* name;
    std::string url;
    net::Resolver resolver;
    std::string step;
    size_t requests_seen;  // by the endpoint, where there is one
  };
  std::vector<Row> rows = {
      {"name server never answers", "https://localhost:443/token", held.Get(), "name lookup", 0},
      {"connect never completes", "https://" + (*stuck)->hostport() + "/token", ::getaddrinfo,
       "connection", 0},
      {"no answer to the TLS hello", fmt::format("https://127.0.0.1:{}/token", mute.port),
       ::getaddrinfo, "TLS handshake", 0},
      {"silent endpoint", silent->url(), ::getaddrinfo, "reply", 1},
      {"trickling body", trickling->url(), ::getaddrinfo, "reply", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A steady clock, so the measured time is unaffected by changes to the wall clock.
    const auto start = std::chrono::steady_clock::now();
    base::Result<TokenReply> reply = RequestToken({.url = row.url,
                                                   .client_id = "app",
                                                   .client_secret = "secret-1",
                                                   .refresh_token = "",
                                                   .scope = ""},
                                                  kOneSecond, row.resolver);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    ASSERT_FALSE(reply.ok());
    const std::string host = row.url.substr(8, row.url.find_first_of(":/", 8) - 8);
    EXPECT_EQ(reply.error().message(), "OAuth 2.0 token request to \"" + host + "\" failed: " +
                                           row.step + ": timed out after 1 s");
    EXPECT_TRUE(reply.error().timed_out());
    // 500 ms of slack over the 1 s bound. For the lookup row, this shows the request returns
    // without waiting for the held resolver.
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
  }
  EXPECT_EQ(silent->Requests().size(), 1u);
  EXPECT_EQ(trickling->Requests().size(), 1u);
  // The abandoned lookup still finishes, and frees what it holds, once the
  // name server answers.
  rows.clear();
  held.Release();
  // The rows, with their copies of held.Get(), were cleared just above, so the check that
  // everything is dropped comes after the test's own copies are gone.
  EXPECT_TRUE(held.AllDropped(std::chrono::seconds(10)));
}

// A port on loopback where nothing listens: bound, then closed.
uint16_t closedPort() {
  // Binding to port 0 takes a free loopback port without calling listen. Once the socket is
  // closed, a connect to that port is refused.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "bind: " << strerror(errno);
  }
  return ntohs(addr.sin_port);
}

TEST_F(TokenRequestTest, TransportFailuresTellTransientFromPermanent) {
  // A name server's answer: the name does not exist, or no answer now.
  auto answering = [](int rc) -> net::Resolver {
    return [rc](const char*, const char*, const addrinfo*, addrinfo**) { return rc; };
  };
  struct Row {
    const char* name;
    std::string url;
    net::Resolver resolver;
    std::string want_prefix;
    bool transient;
  };
  // A connect to this port is refused, which counts as transient. The plain-http row uses the same
  // port, but it fails on the scheme, as a permanent error.
  const uint16_t port = closedPort();
  const std::vector<Row> rows = {
      {"connection refused", fmt::format("https://127.0.0.1:{}/token", port), ::getaddrinfo,
       fmt::format("OAuth 2.0 token request to \"127.0.0.1\" failed: Failed to connect to "
                   "127.0.0.1 port {}",
                   port),
       true},
      {"plain http", fmt::format("http://127.0.0.1:{}/token", port), ::getaddrinfo,
       "OAuth 2.0 token request to \"127.0.0.1\" failed: Protocol \"http\" not supported", false},
      {"a URL that does not parse", "https://[::1/token", answering(EAI_FAIL),
       "OAuth 2.0 token request to \"https://[::1/token\" failed: URL using bad/illegal format",
       false},
      {"a name that does not exist", "https://login.example/token", answering(EAI_NONAME),
       "OAuth 2.0 token request to \"login.example\" failed: lookup login.example:443: Name or "
       "service not known",
       false},
      {"name servers that cannot answer now", "https://login.example:8443/token",
       answering(EAI_AGAIN),
       "OAuth 2.0 token request to \"login.example\" failed: lookup login.example:8443: "
       "Temporary failure in name resolution",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<TokenReply> reply = RequestToken({.url = row.url,
                                                   .client_id = "app",
                                                   .client_secret = "secret-1",
                                                   .refresh_token = "",
                                                   .scope = ""},
                                                  kOneSecond, row.resolver);
    ASSERT_FALSE(reply.ok());
    // Only the prefix is fixed; anything libcurl adds after it is not checked.
    EXPECT_TRUE(reply.error().message().starts_with(row.want_prefix)) << reply.error().message();
    EXPECT_EQ(reply.error().transient(), row.transient);
  }
}

// Without libcurl the request cannot be made, and says what is missing; a
// library of another kind is named with the first function it lacks.
TEST(OpenCurlLibrary, SaysWhatIsMissing) {
  // A library name that cannot be found. The error gives the loader's reason and then which
  // package to install.
  base::Result<CurlLibrary> missing = OpenCurlLibrary("liblarkpost-absent.so.9");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "the token request needs libcurl, which could not be loaded: liblarkpost-absent.so.9: "
            "cannot open shared object file: No such file or directory (Debian package libcurl4)");
  // libz loads but has none of libcurl's functions, so the error names the first function looked
  // up that is missing.
  base::Result<CurlLibrary> other = OpenCurlLibrary("libz.so.1");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(),
            "libz.so.1 lacks curl_global_init, which the token request needs");
  // Loading kCurlSoname must succeed, or none of the RequestToken tests above could have reached
  // an endpoint.
  base::Result<CurlLibrary> curl = OpenCurlLibrary(kCurlSoname);
  ASSERT_TRUE(curl.ok()) << curl.error().message();
}

// The reply's cases that need no endpoint: what counts as a grant.
TEST(ParseTokenReply, Grants) {
  struct Row {
    const char* name;
    long status;
    std::string body;
    TokenReply want;
  };
  // token_type is compared without regard to case. A refresh_token that is not a string counts as
  // no refresh token rather than as an error, unlike access_token. When a key appears twice, the
  // last value wins.
  const std::vector<Row> rows = {
      {"201, Bearer in capitals, empty refresh token",
       201,
       R"({"access_token":"a","token_type":"BEARER","refresh_token":""})",
       {"a", ""}},
      {"refresh token not a string is no refresh token",
       200,
       R"({"access_token":"a","refresh_token":5})",
       {"a", ""}},
      {"last duplicate wins", 200, R"({"access_token":"a","access_token":"b"})", {"b", ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<TokenReply> reply = ParseTokenReply(row.status, row.body, "h", {});
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->access_token, row.want.access_token);
    EXPECT_EQ(reply->refresh_token, row.want.refresh_token);
  }
}

TEST(ParseTokenReply, Failures) {
  struct Row {
    const char* name;
    long status;
    std::string body;
    std::string want;
    bool transient;
  };
  // A non-string error or a missing error is left out and the description kept. A JSON array
  // refusal is just "HTTP 503", yet still transient by its status. A line break in the description
  // or in token_type is escaped, so "Bearer\n" is quoted and never taken for Bearer.
  const std::vector<Row> rows = {
      {"description without error", 403, R"({"error_description":"no"})", "HTTP 403: no", false},
      {"error not a string", 400, R"({"error":1,"error_description":"d"})", "HTTP 400: d", false},
      {"JSON array refusal", 503, R"(["error"])", "HTTP 503", true},
      {"description on several lines", 400, "{\"error\":\"e\",\"error_description\":\"a\\r\\nb\"}",
       "HTTP 400: e: a\\r\\nb", false},
      {"array", 200, R"([{"access_token":"a"}])", "the reply is not a JSON object", false},
      {"empty body", 200, "", "the reply is not JSON", false},
      {"empty access token", 200, R"({"access_token":""})", "the reply has no access_token", false},
      {"access token not a string", 200, R"({"access_token":{"v":"a"}})",
       "the reply has no access_token", false},
      {"access token with a control character", 200, R"({"access_token":"a\u0001b"})",
       "the reply's access_token holds characters other than printable ASCII", false},
      {"refresh token with a line feed", 200, R"({"access_token":"a","refresh_token":"r\nx"})",
       "the reply's refresh_token holds characters other than printable ASCII", false},
      {"token type not a string", 200, R"({"access_token":"a","token_type":null})",
       "the reply's token_type is not a string", false},
      {"token type quoted", 200, R"({"access_token":"at-x","token_type":"Bearer\n"})",
       R"(the reply's token_type is "Bearer\n", not Bearer)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<TokenReply> reply = ParseTokenReply(row.status, row.body, "login.example", {});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(),
              "OAuth 2.0 token request to \"login.example\" failed: " + row.want);
    EXPECT_EQ(reply.error().transient(), row.transient);
  }
}

TEST(SecretForms, EveryWireFormOfEachSecret) {
  // The entries come in this order: the client secret plain then encoded, the refresh token plain
  // then encoded, then the Basic credential from the plain parts and from the encoded parts. The
  // colon in client_id "a:b" becomes %3A, so the two Basic forms differ.
  EXPECT_EQ(SecretForms({.url = "",
                         .client_id = "a:b",
                         .client_secret = "p/q",
                         .refresh_token = "r t",
                         .scope = ""}),
            (std::vector<std::string>{
                "p/q", "p%2Fq", "r t", "r%20t",
                "YTpiOnAvcQ==",      // a:b:p/q
                "YSUzQWI6cCUyRnE=",  // a%3Ab:p%2Fq
            }));
  // An empty client secret gives no Basic entries even though client_id is set. "rt" is unchanged
  // by encoding and appears once, not twice.
  EXPECT_EQ(
      SecretForms(
          {.url = "", .client_id = "app", .client_secret = "", .refresh_token = "rt", .scope = ""}),
      (std::vector<std::string>{"rt"}));
}

// The folder's entries, by name.
std::vector<std::string> listing(const std::string& folder) {
  // directory_iterator lists hidden names too, so a temporary file left behind would show here.
  // Sorting makes comparisons independent of directory order.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The umask is 0, so the 0600 checked below is set by StoreRefreshToken itself and is not the old
// 0644 kept. The listing shows that only the final file remains, and the content gains a trailing
// line feed.
TEST(StoreRefreshToken, ReplacesTheFileWithMode0600) {
  TempDir dir;
  const std::string path = dir.Join("refresh");
  testing::WriteFile(path, "old-token\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  testing::ScopedUmask umask(0);

  const base::Status st = StoreRefreshToken(path, "new-token");

  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(testing::ReadFile(path), "new-token\n");
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"refresh"});
}

// A link into a credential store stays a link, and the file it leads to
// gets the token, written and renamed in that file's own folder.
TEST(StoreRefreshToken, ALinkStaysAndItsTargetIsReplaced) {
  struct Row {
    const char* name;
    // A target starting with "$S" is replaced by the store's absolute path before the link is
    // made.
    std::vector<std::pair<std::string, std::string>> links;  // made in order: name, target
    std::string file;  // where the token must land, in the store
  };
  const std::vector<Row> rows = {
      {"absolute link into another folder", {{"job/refresh", "$S/token"}}, "token"},
      {"relative link", {{"job/refresh", "../store/token"}}, "token"},
      {"link to a link", {{"job/refresh", "../store/hop"}, {"store/hop", "token"}}, "token"},
      {"link to a file not there yet", {{"job/refresh", "$S/new-token"}}, "new-token"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string store = dir.Join("store");
    ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.Join("job").c_str(), 0700), 0);
    testing::WriteFile(store + "/token", "old-token\n");
    ASSERT_EQ(::chmod((store + "/token").c_str(), 0644), 0);
    // The store should end up holding the file the token lands in, every link made inside the
    // store, and the old "token" file when the token landed elsewhere.
    std::vector<std::string> want_store = {row.file};
    for (auto [name, target] : row.links) {
      if (target.starts_with("$S")) target = store + target.substr(2);
      ASSERT_EQ(::symlink(target.c_str(), dir.Join(name).c_str()), 0);
      // substr(6) drops "store/", leaving the entry's name inside the store.
      if (name.starts_with("store/")) want_store.push_back(name.substr(6));
    }
    if (row.file != "token") want_store.push_back("token");
    std::sort(want_store.begin(), want_store.end());

    const base::Status st = StoreRefreshToken(dir.Join("job/refresh"), "new-token");

    ASSERT_TRUE(st.ok()) << st.message();
    struct stat info;
    // lstat, not stat, so the link itself is checked and not the file it leads to.
    ASSERT_EQ(::lstat(dir.Join("job/refresh").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    // Reading through the link reaches the new token, so the chain still leads to the replaced
    // file.
    EXPECT_EQ(testing::ReadFile(dir.Join("job/refresh")), "new-token\n");
    ASSERT_EQ(::lstat((store + "/" + row.file).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Only the expected entries are in the store: the temporary file was renamed into place there,
    // not left behind.
    EXPECT_EQ(listing(store), want_store);
    // The link's folder holds nothing but the link, so no temporary file was made beside the link.
    EXPECT_EQ(listing(dir.Join("job")), std::vector<std::string>{"refresh"});
  }
}

TEST(StoreRefreshToken, FailuresNameThePathAndLeaveNoTemporary) {
  TempDir dir;
  // A folder in the file's place: the rename over it fails after the
  // temporary file was written.
  ASSERT_EQ(::mkdir(dir.Join("taken").c_str(), 0700), 0);
  testing::WriteFile(dir.Join("taken/inside"), "x");
  struct Row {
    const char* name;
    std::string path;
    std::string token;
    std::string want_cause;
  };
  // In the link row the cause starts with "(a link to ...)", joined to the path by a blank instead
  // of ": ". The loop row's link points at its own name, so following it never ends. A token
  // holding a line feed is refused.
  const std::vector<Row> rows = {
      {"missing folder", dir.Join("missing/refresh"), "t",
       "creating a temporary file: No such file or directory"},
      {"folder in the way", dir.Join("taken"), "t",
       "renaming the temporary file over it: Is a directory"},
      {"line feed in the token", dir.Join("refresh"), "t\nu", "the token cannot be kept in a file"},
      {"link into a folder in the way", dir.Join("linked"), "t",
       "(a link to \"" + dir.Join("taken") + "\"): renaming the temporary file over it: Is a "
       "directory"},
      {"links in a loop", dir.Join("loop"), "t", "following its links: Too many levels of symbolic links"},
  };
  // The links are made after the rows are built. "loop" is relative, so it resolves inside dir to
  // itself.
  ASSERT_EQ(::symlink(dir.Join("taken").c_str(), dir.Join("linked").c_str()), 0);
  ASSERT_EQ(::symlink("loop", dir.Join("loop").c_str()), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const base::Status st = StoreRefreshToken(row.path, row.token);
    ASSERT_FALSE(st.ok());
    const std::string separator = row.want_cause.starts_with("(") ? " " : ": ";
    EXPECT_EQ(st.message(), "could not replace the refresh token file \"" + row.path + "\"" +
                                separator + row.want_cause);
    // After every failure the folder holds exactly the three entries the test made. No temporary
    // file is left, and the links are unchanged.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"linked", "loop", "taken"}));
  }
}

}  // namespace
}  // namespace larkpost::oauth2
