// The mechanism selector: the first mechanism of the server's list that it knows.

#include "smtp/smtp_auth_multi.h"

#include "base/quoted.h"

namespace larkpost::smtp {

base::Result<AuthStart> multiAuth::Start(const ServerInfo& server) {
  // The server's order decides, not the table's.
  for (const std::string& name : server.mechanisms) {
    auto it = mechs_.find(name);
    if (it == mechs_.end()) continue;
    if (log_) {
      (void)log_->Debugf("smtp.MultiAuth.Start: Authenticating using mechanism {}",
                         base::quoted(name));
    }
    selected_ = name;
    return it->second->Start(server);
  }
  return AuthStart{};
}

base::Result<AuthResponse> multiAuth::Next(std::string_view challenge, bool more) {
  if (!selected_.empty()) {
    if (auto it = mechs_.find(selected_); it != mechs_.end()) {
      return it->second->Next(challenge, more);
    }
  }
  return base::Status::Error("unexpected server challenge");
}

std::unique_ptr<Mechanism> MultiAuth(MechanismTable mechs, log::Logger* log) {
  return std::make_unique<multiAuth>(std::move(mechs), log);
}

}  // namespace larkpost::smtp
