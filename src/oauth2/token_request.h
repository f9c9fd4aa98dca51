// RequestToken: an OAuth 2.0 access token from the provider's token endpoint
// (RFC 6749), for logging in where passwords are not taken.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/status.h"
#include "net/resolve.h"

namespace larkpost::oauth2 {

/// What the token request sends. With a refresh token the grant is
/// refresh_token, else client_credentials.
struct TokenRequest {
  std::string url;  // the token endpoint; https only
  std::string client_id;
  std::string client_secret;  // empty: a public client, none sent
  std::string refresh_token;  // empty: the client_credentials grant
  std::string scope;          // empty: none sent
};

/// How long the request may take, each bound counted from its start: the
/// name lookup, the TCP connection and the TLS handshake within `connect`
/// (or `whole`, when that is shorter), and everything, the reply to its
/// last byte included, within `whole`.
struct Limits {
  std::chrono::milliseconds connect{60'000};
  std::chrono::milliseconds whole{300'000};
};

/// What the endpoint granted.
struct TokenReply {
  std::string access_token;
  std::string refresh_token;  // a new refresh token; empty when none came
};

/// The largest reply body taken; a longer one fails the request.
inline constexpr size_t kMaxReplyBytes = 64 * 1024;

/// One POST of the form (FormBody) to request.url, with
/// "Accept: application/json", over TLS checked against OpenSSL's default
/// trusted roots (so SSL_CERT_FILE and SSL_CERT_DIR apply), https only, no
/// redirect followed, no proxy. libcurl does the HTTPS; it is loaded on the
/// first call (Curl()). The endpoint's name is looked up with `resolver` as
/// net::Resolve does for the SMTP host, and libcurl gets the addresses, so
/// no lookup of its own outlasts the bounds. Every failure reads
/// "OAuth 2.0 token request to "<host>" failed: <cause>", where cause is
///  - the endpoint's refusal or a bad reply, as ParseTokenReply says;
///  - "<step>: timed out after <bound>", the step being "name lookup",
///    "connection", "TLS handshake" or "reply" (the bound that expired:
///    limits.connect or limits.whole): kTimedOut;
///  - a failed lookup, as net::Resolve says (kTransient when the name
///    servers could not answer);
///  - "the reply is too long" (over kMaxReplyBytes): permanent;
///  - libcurl's text for other transport failures: kTransient for a
///    connection refused, reset or closed; permanent for the rest
///    (certificate problems, a URL that is not https);
///  - libcurl that cannot be loaded, as Curl() says: permanent.
/// No secret of the request appears in the text. REQUIRES: both limits
/// positive. Thread-safe.
base::Result<TokenReply> RequestToken(const TokenRequest& request, const Limits& limits,
                                      const net::Resolver& resolver = ::getaddrinfo);

/// The body RequestToken posts: grant_type, refresh_token (when set),
/// client_id, client_secret (when set) and scope (when set), in this order,
/// each value percent-encoded (every byte but ALPHA, DIGIT and "-._~" as
/// %XX, upper-case hex, so a blank is %20).
std::string FormBody(const TokenRequest& request);

/// The endpoint's answer (status and body) turned into a TokenReply. `host`
/// names the endpoint in the error texts; `secrets` (SecretForms of the
/// request) are cut out of every text taken from the reply, and so are the
/// reply's own access and refresh tokens. Fails with
/// "OAuth 2.0 token request to "<host>" failed: " and
///  - "HTTP <status>: <error>: <error_description>" for a status other than
///    2xx (either part left out when the reply, a JSON object, lacks it; just
///    "HTTP <status>" when it is not JSON): kTransient for 429 and 5xx,
///    permanent otherwise;
///  - for a 2xx reply (all permanent): "the reply is not JSON", "the reply is
///    not a JSON object", "the reply has no access_token" (absent, not a
///    string, or empty), "the reply's access_token holds characters other than
///    printable ASCII" (likewise refresh_token), "the reply's token_type is
///    <quoted type>, not Bearer" (when present and not Bearer in any case),
///    "the reply's token_type is not a string".
/// Texts from the reply are kept on one line (control characters escaped as
/// base::EscapeControls does).
base::Result<TokenReply> ParseTokenReply(long http_status, std::string_view body,
                                         std::string_view host,
                                         std::span<const std::string> secrets);

/// Every form in which the request's secrets go on the wire, for cutting
/// them out of outside text: the client secret and the refresh token as they
/// are and percent-encoded as in the form, and the HTTP Basic credentials
/// (base64 of "client_id:client_secret", plain and with both parts
/// percent-encoded). Empty secrets give no entry.
std::vector<std::string> SecretForms(const TokenRequest& request);

}  // namespace larkpost::oauth2
