// TlsClientConfig: the TLS client settings shared by every TLS connection of
// a Config.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "net/openssl_handles.h"
#include "net/trusted_roots.h"

namespace larkpost::net {

/// The TLS 1.2 cipher suites offered, in order of preference (OpenSSL names
/// of 0xC02C, 0xC030, 0xC02B, 0xC02F). No other suite is offered for TLS 1.2.
inline constexpr char kTls12CipherList[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
/// The supported groups offered, in order: secp521r1, secp384r1, secp256r1.
inline constexpr char kGroupList[] = "P-521:P-384:P-256";

/// One OpenSSL client context plus the server name and whether the peer is
/// verified. The context: TLS 1.2 at least (the highest version is the
/// library's), the four ECDHE-GCM suites for TLS 1.2, the three groups, and
/// the trusted roots of UseTrustedRoots (by default the places of
/// SSL_CTX_set_default_verify_paths, so OpenSSL's SSL_CERT_FILE and
/// SSL_CERT_DIR apply) with SSL_VERIFY_PEER, or no verification at all when
/// insecure. Immutable once built; shared by the
/// connections made from it, one at a time (single thread).
class TlsClientConfig {
 public:
  /// Builds the settings for `server_name`; verification is off exactly when
  /// `insecure_skip_verify`, and trusts `roots` otherwise. Fails only when
  /// OpenSSL cannot make or set up the context ("TLS client settings:
  /// <OpenSSL's reason>").
  static base::Result<std::shared_ptr<TlsClientConfig>> New(
      std::string server_name, bool insecure_skip_verify,
      const TrustedRoots& roots = TrustedRoots::FromEnvironment());

  const std::string& server_name() const { return server_name_; }
  bool verify() const { return verify_; }
  /// The context, owned by this object; for inspection (tests).
  SSL_CTX* ctx() const { return ctx_.get(); }

  /// A new client connection object from the context, with no I/O attached:
  /// SNI set to the server name unless it is an IP address literal (square
  /// brackets and a trailing dot are ignored); when verifying, the
  /// certificate must carry the name among its subjectAltName DNS names
  /// (SSL_set1_host, no partial wildcards, never the subject's Common Name)
  /// or, for a literal, the address. Fails when verifying with an empty server name (there would be
  /// nothing to check the certificate against) or when OpenSSL fails.
  base::Result<SslPtr> NewSsl() const;

 private:
  // Only New can name it, so only New constructs.
  struct Key {
    explicit Key() = default;
  };

 public:
  TlsClientConfig(Key, std::string server_name, bool verify, SslCtxPtr ctx)
      : server_name_(std::move(server_name)), verify_(verify), ctx_(std::move(ctx)) {}

 private:
  std::string server_name_;
  bool verify_;
  SslCtxPtr ctx_;
};

}  // namespace larkpost::net
