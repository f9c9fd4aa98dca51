// The SMTP settings' derived values: the server address, the TLS settings
// and the bounds of every wait.

#include "smtp/config.h"

#include <fmt/format.h>

#include "net/tls_config.h"

namespace larkpost::smtp {

const std::string& Config::getHostport() {
  if (hostport.empty() && !Host.empty() && Port != 0) {
    hostport = fmt::format("{}:{}", Host, Port);
  }
  return hostport;
}

Timeouts Config::getTimeouts() const {
  if (Timeout == 0) return Timeouts{};
  const std::chrono::seconds one{Timeout};
  return Timeouts{one, one, one, one, one, one, one};
}

base::Result<std::shared_ptr<net::TlsClientConfig>> Config::getTLSClientConfig() {
  if (tlsClientConfig) return tlsClientConfig;
  auto built = genTLSClientConfig();
  if (!built.ok()) return built.error();
  tlsClientConfig = *built;
  return tlsClientConfig;
}

base::Result<std::shared_ptr<net::TlsClientConfig>> Config::genTLSClientConfig() const {
  return net::TlsClientConfig::New(Host, InsecureSkipVerify);
}

}  // namespace larkpost::smtp
