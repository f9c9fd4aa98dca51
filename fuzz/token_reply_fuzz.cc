// Fuzz target: ParseTokenReply, the reading of a token endpoint's answer.
//
// Input: two bytes of HTTP status (big-endian, taken modulo 600), then the
// body. The request's secrets are fixed (below); the reply's own tokens are
// whatever the body holds. The invariants:
// - it returns, with a value or a failure, and nothing crashes;
// - a grant only for a 2xx status, with a non-empty access token of
//   printable ASCII and a refresh token that is empty or printable ASCII;
// - every failure starts with the endpoint's prefix and is one line of
//   printable text;
// - no failure text holds a request secret in any wire form, and no cause
//   (the text after the prefix, which names the host from the
//   configuration) holds the reply's own access or refresh token. Tokens
//   without a '@' may also be words of the fixed texts ("reply", "redacted"),
//   so only those with one are checked; the fixed texts have none.
// - only 429 and 5xx refusals may pass by themselves.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "oauth2/token_request.h"

namespace {

using larkpost::oauth2::TokenRequest;

constexpr std::string_view kPrefix = R"(OAuth 2.0 token request to "login.example.com" failed: )";

const TokenRequest& Request() {
  static const TokenRequest request{.url = "https://login.example.com/token",
                                    .client_id = "app@example",
                                    .client_secret = "cl/ent@secret+1",
                                    .refresh_token = "rt@0.AXk-refresh",
                                    .scope = "smtp"};
  return request;
}

bool Printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7F;
  });
}

bool VisibleAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// The reply's own tokens, as the parser sees them.
std::vector<std::string> ReplyTokens(std::string_view body) {
  std::vector<std::string> tokens;
  const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (!reply.is_object()) return tokens;
  for (const char* name : {"access_token", "refresh_token"}) {
    const auto it = reply.find(name);
    if (it != reply.end() && it->is_string()) tokens.push_back(it->get<std::string>());
  }
  return tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 2) return 0;
  const long status = ((long{bytes[0]} << 8) | bytes[1]) % 600;
  const std::string_view body(reinterpret_cast<const char*>(bytes + 2), size - 2);
  const std::vector<std::string> secrets = larkpost::oauth2::SecretForms(Request());

  const auto reply = larkpost::oauth2::ParseTokenReply(status, body, "login.example.com", secrets);
  const bool success_status = status >= 200 && status <= 299;
  if (reply.ok()) {
    FUZZ_CHECK(success_status, "a grant with a status other than 2xx");
    FUZZ_CHECK(!reply->access_token.empty() && VisibleAscii(reply->access_token),
               "a bad access token granted");
    FUZZ_CHECK(VisibleAscii(reply->refresh_token), "a bad refresh token granted");
    return 0;
  }
  const std::string& text = reply.error().message();
  FUZZ_CHECK(text.starts_with(kPrefix), text);
  FUZZ_CHECK(Printable(text), text);
  for (const std::string& secret : secrets) {
    FUZZ_CHECK(text.find(secret) == std::string::npos, "a request secret in: " + text);
  }
  const std::string_view cause = std::string_view(text).substr(kPrefix.size());
  for (const std::string& token : ReplyTokens(body)) {
    if (token.find('@') == std::string::npos) continue;
    FUZZ_CHECK(cause.find(token) == std::string::npos, "a reply token in: " + text);
  }
  const bool may_pass = status == 429 || (status >= 500 && status <= 599);
  FUZZ_CHECK(reply.error().transient() == (may_pass && !success_status), "wrong kind for: " + text);
  return 0;
}
