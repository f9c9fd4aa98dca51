#include "smtp/tls_config.h"

namespace larkpost::smtp {

// Placeholder until the OpenSSL context is built here.
base::Result<std::shared_ptr<TlsClientConfig>> TlsClientConfig::New(std::string server_name,
                                                                    bool insecure_skip_verify) {
  return std::shared_ptr<TlsClientConfig>(
      new TlsClientConfig(std::move(server_name), !insecure_skip_verify));
}

}  // namespace larkpost::smtp
