// The PLAIN mechanism and the connection test it shares with LOGIN.

#include "smtp/auth.h"

#include "smtp/smtp_auth_login.h"

namespace larkpost::smtp {
namespace {

class plainAuth final : public Mechanism {
 public:
  plainAuth(std::string identity, std::string username, std::string password, std::string host)
      : identity_(std::move(identity)),
        username_(std::move(username)),
        password_(std::move(password)),
        host_(std::move(host)) {}

  base::Result<AuthStart> Start(const ServerInfo& server) override {
    if (base::Status st = checkServer(server, host_); !st.ok()) return st;
    std::string response = identity_;
    response += '\0';
    response += username_;
    response += '\0';
    response += password_;
    return AuthStart{"PLAIN", std::move(response)};
  }

  base::Result<AuthResponse> Next(std::string_view, bool more) override {
    // The initial response carries everything; a challenge means the server
    // wants something PLAIN cannot give.
    if (more) return base::Status::Error("unexpected server challenge");
    return AuthResponse{};
  }

 private:
  std::string identity_;
  std::string username_;
  std::string password_;
  std::string host_;
};

// An IPv6 literal without its square brackets: the session knows the host
// of the address it dialled ("::1"), the configuration writes it "[::1]".
std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

base::Status checkServer(const ServerInfo& server, const std::string& host) {
  const std::string_view name = withoutBrackets(server.name);
  // Credentials go out only over TLS, or to this machine.
  if (!server.tls && !isLocalhost(name)) {
    return base::Status::Error("unencrypted connection");
  }
  if (name != withoutBrackets(host)) return base::Status::Error("wrong host name");
  return base::Status::OK();
}

std::unique_ptr<Mechanism> PlainAuth(std::string identity, std::string username,
                                     std::string password, std::string host) {
  return std::make_unique<plainAuth>(std::move(identity), std::move(username), std::move(password),
                                     std::move(host));
}

}  // namespace larkpost::smtp
