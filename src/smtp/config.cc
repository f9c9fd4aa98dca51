#include "smtp/config.h"

#include <fmt/format.h>

#include "smtp/tls_config.h"

namespace larkpost::smtp {

const std::string& Config::getHostport() {
  if (hostport.empty() && !Host.empty() && Port != 0) {
    hostport = fmt::format("{}:{}", Host, Port);
  }
  return hostport;
}

base::Result<std::shared_ptr<TlsClientConfig>> Config::getTLSClientConfig() {
  if (tlsClientConfig) return tlsClientConfig;
  auto built = genTLSClientConfig();
  if (!built.ok()) return built.error();
  tlsClientConfig = *built;
  return tlsClientConfig;
}

base::Result<std::shared_ptr<TlsClientConfig>> Config::genTLSClientConfig() const {
  return TlsClientConfig::New(Host, InsecureSkipVerify);
}

}  // namespace larkpost::smtp
