// The TLS client settings: protocol floor, suites, groups, roots, SNI and
// the certificate name check.

#include "net/tls_config.h"

#include <arpa/inet.h>

#include <string_view>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "net/tls_error.h"

namespace larkpost::net {
namespace {

// The name without the square brackets of a bracketed IPv6 literal.
std::string_view stripBrackets(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    return name.substr(1, name.size() - 2);
  }
  return name;
}

// A fully qualified name may end in the root's dot ("mx.example.com."); the
// name in SNI (RFC 6066 section 3) and in a certificate never does.
std::string_view stripRootDot(std::string_view name) {
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  return name;
}

bool isIpLiteral(std::string_view name) {
  std::string text(name);
  in6_addr addr6;
  in_addr addr4;
  return inet_pton(AF_INET, text.c_str(), &addr4) == 1 ||
         inet_pton(AF_INET6, text.c_str(), &addr6) == 1;
}

base::Status configure(SSL_CTX* ctx, bool verify, const TrustedRoots& roots) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return OpenSslError("TLS client settings: minimum protocol version");
  }
  if (SSL_CTX_set_cipher_list(ctx, kTls12CipherList) != 1) {
    return OpenSslError("TLS client settings: cipher suites");
  }
  if (SSL_CTX_set1_groups_list(ctx, kGroupList) != 1) {
    return OpenSslError("TLS client settings: groups");
  }
  // SMTP frames its own replies, so a peer that drops the connection without
  // close_notify reads as the end of the stream, as a plain socket would.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (!verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return base::Status::OK();
  }
  if (base::Status st = UseTrustedRoots(SSL_CTX_get_cert_store(ctx), roots); !st.ok()) return st;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return base::Status::OK();
}

}  // namespace

base::Result<std::shared_ptr<TlsClientConfig>> TlsClientConfig::New(std::string server_name,
                                                                    bool insecure_skip_verify,
                                                                    const TrustedRoots& roots) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return OpenSslError("TLS client settings");
  if (base::Status st = configure(ctx.get(), !insecure_skip_verify, roots); !st.ok()) return st;
  return std::make_shared<TlsClientConfig>(Key{}, std::move(server_name), !insecure_skip_verify,
                                           std::move(ctx));
}

base::Result<SslPtr> TlsClientConfig::NewSsl() const {
  const std::string name(stripRootDot(stripBrackets(server_name_)));
  const bool ip = isIpLiteral(name);
  if (verify_ && name.empty()) {
    return base::Status::Error(
        "TLS: no server name to verify the certificate against (set the host, or skip "
        "verification)");
  }
  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx_.get()));
  if (!ssl) return OpenSslError("TLS connection setup");
  // Server name indication carries host names only (RFC 6066 section 3).
  if (!ip && !name.empty()) {
    if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) {
      return OpenSslError("TLS connection setup: server name");
    }
  }
  if (!verify_) return ssl;
  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) != 1) {
      return OpenSslError("TLS connection setup: address to verify");
    }
  } else {
    // RFC 9525: names come from subjectAltName alone; a Common Name that
    // looks like the host proves nothing.
    SSL_set_hostflags(ssl.get(),
                      X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (SSL_set1_host(ssl.get(), name.c_str()) != 1) {
      return OpenSslError("TLS connection setup: host name to verify");
    }
  }
  return ssl;
}

}  // namespace larkpost::net
