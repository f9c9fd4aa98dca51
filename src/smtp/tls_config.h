// TlsClientConfig: the TLS client settings shared by every TLS connection of
// a Config.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace larkpost::smtp {

/// One OpenSSL client context (TLS 1.2 or newer, the four ECDHE-GCM suites for
/// TLS 1.2, groups P-521, P-384, P-256, the system's trusted roots) plus the
/// server name and whether the peer is verified.
class TlsClientConfig {
 public:
  /// Builds the settings for `server_name`; verification is off exactly when
  /// `insecure_skip_verify`.
  static base::Result<std::shared_ptr<TlsClientConfig>> New(std::string server_name,
                                                            bool insecure_skip_verify);
  const std::string& server_name() const { return server_name_; }
  bool verify() const { return verify_; }

 private:
  TlsClientConfig(std::string server_name, bool verify)
      : server_name_(std::move(server_name)), verify_(verify) {}

  std::string server_name_;
  bool verify_;
};

}  // namespace larkpost::smtp
