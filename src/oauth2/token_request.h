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

/// How long the request may wait: for the connection (name lookup, TCP and
/// TLS handshake), and for the endpoint to make any progress after it.
struct Limits {
  std::chrono::seconds connect{60};
  std::chrono::seconds wait{300};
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
/// redirect followed, no proxy. Every failure reads
/// "OAuth 2.0 token request to "<host>" failed: <cause>", where cause is
///  - the endpoint's refusal or a bad reply, as ParseTokenReply says;
///  - "no connection within N s" (limits.connect), "no reply within N s"
///    (limits.wait without progress), "no complete reply within N s"
///    (connect + 2 * wait in all): kTimedOut;
///  - "the reply is too long" (over kMaxReplyBytes): permanent;
///  - libcurl's text for other transport failures: kTransient for a failed
///    name lookup and a connection refused, reset or closed; permanent for
///    the rest (certificate problems, a URL that is not https).
/// No secret of the request appears in the text. The connection's bound
/// counts from the start; the wait counts from the last byte that moved
/// either way. REQUIRES: both limits positive. Thread-safe.
base::Result<TokenReply> RequestToken(const TokenRequest& request, const Limits& limits);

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
