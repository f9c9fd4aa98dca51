// XOAUTH2 and OAUTHBEARER: an access token in the initial response, and the
// JSON status a server sends when it refuses the token.

#include "smtp/smtp_auth_oauth.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"

namespace larkpost::smtp {
namespace {

// The status of a refusal's JSON challenge, when it is a short printable
// text or a number: "401", "invalid_token". Anything else the server put
// there is not shown.
std::string refusalStatus(std::string_view challenge) {
  nlohmann::json reply = nlohmann::json::parse(challenge, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object()) return "";
  auto status = reply.find("status");
  if (status == reply.end()) return "";
  if (status->is_number_integer()) return fmt::format("{}", status->get<int64_t>());
  if (!status->is_string()) return "";
  const std::string& text = status->get_ref<const std::string&>();
  if (text.empty() || text.size() > 64) return "";
  for (unsigned char c : text) {
    if (c <= ' ' || c >= 0x7f) return "";
  }
  return text;
}

class oauthAuth final : public Mechanism {
 public:
  oauthAuth(bool bearer, std::string username, std::string token, std::string host, uint16_t port)
      : bearer_(bearer),
        username_(std::move(username)),
        token_(std::move(token)),
        host_(std::move(host)),
        port_(port) {}

  base::Result<AuthStart> Start(const ServerInfo& server) override {
    if (base::Status st = checkServer(server, host_); !st.ok()) return st;
    if (bearer_) {
      return AuthStart{std::string(kOAuthBearer),
                       OAuthBearerResponse(username_, server.name, port_, token_)};
    }
    return AuthStart{std::string(kXOAuth2), XOAuth2Response(username_, token_)};
  }

  base::Result<AuthResponse> Next(std::string_view challenge, bool more) override {
    if (!more) return AuthResponse{};
    // The initial response held everything; a challenge after it is the
    // server's account of the refusal, which it completes with a final
    // reply once the client has answered.
    if (refused_) return base::Status::Error("unexpected server challenge");
    refused_ = true;
    const std::string status = refusalStatus(challenge);
    note_ = status.empty() ? "token refused" : fmt::format("token refused: status {}", status);
    // RFC 7628 section 3.2.3: the client answers with a single ^A.
    return AuthResponse{bearer_ ? std::string(1, '\x01') : std::string()};
  }

  std::string Note() const override { return note_; }

 private:
  bool bearer_;
  std::string username_;
  std::string token_;
  std::string host_;
  uint16_t port_;
  bool refused_ = false;
  std::string note_;
};

}  // namespace

std::string XOAuth2Response(std::string_view username, std::string_view token) {
  return fmt::format("user={}\x01" "auth=Bearer {}\x01\x01", username, token);
}

std::string OAuthBearerResponse(std::string_view username, std::string_view host, uint16_t port,
                                std::string_view token) {
  // RFC 5801 section 4: the authorization identity is a saslname.
  std::string name;
  for (char c : username) {
    if (c == ',') {
      name += "=2C";
    } else if (c == '=') {
      name += "=3D";
    } else {
      name += c;
    }
  }
  return fmt::format("n,a={},\x01host={}\x01port={}\x01" "auth=Bearer {}\x01\x01", name, host,
                     port, token);
}

std::unique_ptr<Mechanism> OAuthAuth(std::string_view name, std::string username,
                                     std::string token, std::string host, uint16_t port) {
  return std::make_unique<oauthAuth>(base::EqualIgnoringAsciiCase(name, kOAuthBearer),
                                     std::move(username), std::move(token), std::move(host), port);
}

}  // namespace larkpost::smtp
