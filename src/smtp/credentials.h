// The credentials a client logs in with: the access token of smtp.oauth2,
// requested when needed, and every form the credentials take on the wire.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/status.h"
#include "log/logger.h"
#include "oauth2/token_request.h"
#include "smtp/config.h"

namespace larkpost::smtp {

/// How the token endpoint is asked; oauth2::RequestToken in production.
using TokenRequester = std::function<base::Result<oauth2::TokenReply>(
    const oauth2::TokenRequest& request, const oauth2::Limits& limits)>;

/// Puts the access token into config.OAuth2.Token when smtp.oauth2 asks for
/// the token request and no token is at hand yet: one request through
/// `request`, its connection within the connect bound of the settings and
/// all of it within the command bound (smtp.timeout for both, when set). A
/// new refresh token in the answer replaces the stored one in memory and in
/// RefreshTokenFile; failing to write it is a warning on `log` (which may be
/// nullptr), not a failure. Fails with the request's failure.
base::Status EnsureAccessToken(Config& config, const TokenRequester& request, log::Logger* log);

/// Every credential of `config` in each form it takes on the wire to the
/// server `server_name` (raw and base64: the password, the PLAIN response,
/// the token and the XOAUTH2 and OAUTHBEARER responses, the refresh token,
/// the client secret), for cutting out of what the server says.
std::vector<std::string> WireSecrets(const Config& config, std::string_view server_name);

}  // namespace larkpost::smtp
