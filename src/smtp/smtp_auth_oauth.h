// The OAuth 2.0 mechanisms: XOAUTH2 and OAUTHBEARER (RFC 7628), which log in
// with an access token in place of a password.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "smtp/auth.h"

namespace larkpost::smtp {

inline constexpr std::string_view kXOAuth2 = "XOAUTH2";
inline constexpr std::string_view kOAuthBearer = "OAUTHBEARER";

/// The initial response of XOAUTH2: "user=" username ^A "auth=Bearer "
/// token ^A ^A.
std::string XOAuth2Response(std::string_view username, std::string_view token);

/// The initial response of OAUTHBEARER (RFC 7628 section 3.1): the GS2
/// header "n,a=" username ",", where "," and "=" in the user name are
/// written "=2C" and "=3D", then ^A "host=" host ^A "port=" port ^A
/// "auth=Bearer " token ^A ^A.
std::string OAuthBearerResponse(std::string_view username, std::string_view host, uint16_t port,
                                std::string_view token);

/// The mechanism `name` (kXOAuth2 or kOAuthBearer) for `username` with
/// `token`. Start runs checkServer against `host`, as for a password, then
/// gives the initial response. A refused token comes back as a 334 whose
/// challenge is a JSON status ({"status":"401",...}): Next answers it as the
/// mechanism requires (an empty response for XOAUTH2, ^A for OAUTHBEARER),
/// so that the server sends its final reply, and Note() then reads "token
/// refused: status 401". A second challenge fails with "unexpected server
/// challenge"; the success report ends the exchange.
std::unique_ptr<Mechanism> OAuthAuth(std::string_view name, std::string username,
                                     std::string token, std::string host, uint16_t port);

}  // namespace larkpost::smtp
