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
  std::string url;            // the token endpoint; https only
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

/// One POST of the form to request.url over TLS checked against OpenSSL's
/// default trusted roots. Fails with
/// "OAuth 2.0 token request to "<host>" failed: ..." (see ParseTokenReply);
/// a failure that may pass by itself (no connection, an expired wait, HTTP
/// 429 or 5xx) is transient.
base::Result<TokenReply> RequestToken(const TokenRequest& request, const Limits& limits);

/// Every form in which the request's secrets (client secret, refresh token)
/// go on the wire, for cutting them out of outside text.
std::vector<std::string> SecretForms(const TokenRequest& request);

/// Replaces the content of the file at `path` with `token` atomically.
base::Status StoreRefreshToken(const std::string& path, std::string_view token);

}  // namespace larkpost::oauth2
