// The token request over libcurl.
#include "oauth2/token_request.h"

namespace larkpost::oauth2 {

base::Result<TokenReply> RequestToken(const TokenRequest&, const Limits&) {
  return base::Status::Error("OAuth 2.0 token request: not built yet");
}

base::Status StoreRefreshToken(const std::string&, std::string_view) {
  return base::Status::Error("not built yet");
}

std::vector<std::string> SecretForms(const TokenRequest&) { return {}; }

}  // namespace larkpost::oauth2
