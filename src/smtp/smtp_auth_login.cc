// The LOGIN mechanism and the local-name test.

#include "smtp/smtp_auth_login.h"

namespace larkpost::smtp {

bool isLocalhost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

base::Result<AuthStart> loginAuth::Start(const ServerInfo& server) {
  if (base::Status st = checkServer(server, host_); !st.ok()) return st;
  if (state_ != kLoginNotStarted) return base::Status::Error("unexpected state");
  state_ = kLoginStarted;
  return AuthStart{"LOGIN", std::nullopt};
}

base::Result<AuthResponse> loginAuth::Next(std::string_view, bool more) {
  switch (state_) {
    case kLoginStarted:
      if (!more) return base::Status::Error("unexpected lack of server challenge");
      state_ = kLoginUsernameSent;
      return AuthResponse{username_};
    case kLoginUsernameSent:
      if (!more) return base::Status::Error("unexpected lack of server challenge");
      state_ = kLoginPasswordSent;
      return AuthResponse{password_};
    case kLoginPasswordSent:
      // Everything was given: only the success report may follow. Answering
      // nothing to a further challenge would leave the server inside AUTH.
      if (more) return base::Status::Error("unexpected server challenge");
      return AuthResponse{};
    default:
      return base::Status::Error("unexpected state");
  }
}

std::unique_ptr<Mechanism> LoginAuth(std::string username, std::string password, std::string host) {
  return std::make_unique<loginAuth>(std::move(username), std::move(password), std::move(host));
}

}  // namespace larkpost::smtp
