// TrustedRoots: where a TLS client finds the certificates it trusts, and
// how they reach an OpenSSL store without reading a whole bundle up front.
#pragma once

#include <openssl/x509_vfy.h>

#include <string>

#include "base/status.h"

namespace larkpost::net {

/// The places of the trusted roots: a bundle file of PEM certificates (and
/// CRLs), and folders of certificates named by subject hash (c_rehash,
/// update-ca-certificates), separated by ':'. Either may be empty or missing
/// on disk, which trusts nothing from it.
struct TrustedRoots {
  std::string bundle_file;
  std::string folders;

  /// The places SSL_CTX_set_default_verify_paths uses: SSL_CERT_FILE and
  /// SSL_CERT_DIR (ignored in a set-user-ID process, as OpenSSL does), else
  /// OpenSSL's built-in defaults (on Debian /usr/lib/ssl/cert.pem, the whole
  /// system bundle, and /usr/lib/ssl/certs).
  static TrustedRoots FromEnvironment();
};

/// Makes `store` find roots in `roots` when a chain is verified: first in
/// the folders, where only the files of the subject asked for are read; then
/// in the bundle file, read whole the first time the folders lack an issuer
/// and kept. A system bundle is some 150 certificates and about 1 MiB of
/// memory once parsed, while verifying a server needs one or two of them,
/// which the system folder holds as well. Unlike
/// SSL_CTX_set_default_verify_paths, which reads the bundle at once and so
/// searches it first, a subject the folders have is taken from the folders
/// alone. The lookups belong to `store` and go with it. Fails only when
/// OpenSSL cannot set them up ("TLS client settings: trusted roots:
/// <OpenSSL's reason>").
base::Status UseTrustedRoots(X509_STORE* store, const TrustedRoots& roots);

}  // namespace larkpost::net
