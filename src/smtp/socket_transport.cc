#include "smtp/transport.h"

namespace larkpost::smtp {

// Placeholder until the socket and TLS transports are written here.
base::Result<std::unique_ptr<Transport>> DialTCP(const std::string&) {
  return base::Status::Error("network transport is not available yet");
}

base::Result<std::unique_ptr<Transport>> DialTLS(const std::string&, const TlsClientConfig&) {
  return base::Status::Error("network transport is not available yet");
}

}  // namespace larkpost::smtp
