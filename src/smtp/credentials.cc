// The access token of smtp.oauth2, and the credentials as the wire carries
// them.

#include "smtp/credentials.h"

#include <fmt/format.h>

#include "base/quoted.h"
#include "mime/base64.h"
#include "oauth2/refresh_token_file.h"
#include "smtp/smtp_auth_oauth.h"

namespace larkpost::smtp {

base::Status EnsureAccessToken(Config& config, const TokenRequester& request, log::Logger* log) {
  OAuth2Config& oauth2 = config.OAuth2;
  if (!oauth2.Enabled || !oauth2.Token.empty() || oauth2.TokenURL.empty()) {
    return base::Status::OK();
  }
  if (!request) return base::Status::Error("OAuth 2.0 token request: not available");
  const oauth2::TokenRequest form{
      .url = oauth2.TokenURL,
      .client_id = oauth2.ClientID,
      .client_secret = oauth2.ClientSecret,
      .refresh_token = oauth2.RefreshToken,
      .scope = oauth2.Scope,
  };
  const Timeouts timeouts = config.getTimeouts();
  if (log) {
    (void)log->Debugf("smtp.SendMail: Requesting an OAuth 2.0 access token ({} grant)",
                      form.refresh_token.empty() ? "client_credentials" : "refresh_token");
  }
  // The request is one exchange with the endpoint, as a command is with the
  // server: smtp.timeout bounds all of it, from the name lookup to the
  // reply's last byte.
  auto granted = request(form, oauth2::Limits{timeouts.connect, timeouts.command});
  if (!granted.ok()) return granted.error();
  oauth2.Token = std::move(granted->access_token);
  const std::string& rotated = granted->refresh_token;
  if (rotated.empty() || rotated == oauth2.RefreshToken) return base::Status::OK();
  // The endpoint may have revoked the old refresh token with this answer:
  // the new one must be kept, or the next run cannot log in.
  base::Status stored = oauth2::StoreRefreshToken(oauth2.RefreshTokenFile, rotated);
  if (log && !stored.ok()) {
    (void)log->Warningf("Could not store the new OAuth 2.0 refresh token in {}: {}",
                        base::quoted(oauth2.RefreshTokenFile), stored.message());
  } else if (log) {
    (void)log->Debugf("smtp.SendMail: Stored the new OAuth 2.0 refresh token in {}",
                      base::quoted(oauth2.RefreshTokenFile));
  }
  oauth2.RefreshToken = rotated;
  return base::Status::OK();
}

std::vector<std::string> WireSecrets(const Config& config, std::string_view server_name) {
  std::vector<std::string> out;
  auto add = [&out](std::string secret) {
    if (secret.empty()) return;
    out.push_back(mime::EncodeBase64(secret));
    out.push_back(std::move(secret));
  };
  const std::string& user = config.Username;
  if (const std::string& password = config.Password; !password.empty()) {
    add(password);
    add(std::string(1, '\0') + user + '\0' + password);
  }
  const OAuth2Config& oauth2 = config.OAuth2;
  if (const std::string& token = oauth2.Token; !token.empty()) {
    add(token);
    add(XOAuth2Response(user, token));
    add(OAuthBearerResponse(user, server_name, config.Port, token));
  }
  add(oauth2.RefreshToken);
  add(oauth2.ClientSecret);
  return out;
}

}  // namespace larkpost::smtp
