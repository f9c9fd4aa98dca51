// TestCerts: certificates and keys made at test time for loopback TLS tests.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "net/openssl_handles.h"
#include "testing/temp_dir.h"

namespace larkpost::testing {

/// The server certificates on offer. All keys are EC P-256; certificates are
/// valid from an hour ago for a week and carry the server-auth usage.
enum class TestCert {
  kLocalhost,    // signed by the test CA; DNS "localhost", IP 127.0.0.1 and ::1
  kOtherName,    // signed by the test CA; DNS "other.example" only
  kSelfSigned,   // self-signed; DNS "localhost", IP 127.0.0.1 and ::1
  kUntrustedCA,  // signed by a CA nobody trusts; DNS "localhost", IP 127.0.0.1 and ::1
  kCommonNameOnly,  // signed by the test CA; Common Name "localhost", no subjectAltName
  kIPv6Loopback,  // signed by the test CA; IP ::1 only
};

/// The certificates of one test binary, made once on first use and written
/// as PEM files into a temporary folder that lives until the binary ends.
/// Read-only after creation, so any test (and the server thread) may use it.
class TestCerts {
 public:
  /// The one set of the binary.
  static const TestCerts& Get();

  /// The test CA's certificate (PEM).
  const std::string& ca_file() const { return ca_file_; }
  /// The certificate (PEM, the leaf alone) and its unencrypted key (PEM).
  const std::string& cert_file(TestCert which) const { return entry(which).cert_file; }
  const std::string& key_file(TestCert which) const { return entry(which).key_file; }

  /// A new server context presenting `which` with its key; every other
  /// setting is the library's default. Tests narrow it further with OpenSSL
  /// calls (protocol range, ciphers, security level) before handing it over.
  std::shared_ptr<SSL_CTX> NewServerCtx(TestCert which) const;

  /// Points OpenSSL's SSL_CERT_FILE at ca_file(), so client contexts built
  /// afterwards trust the test CA. Changes the process environment; every
  /// test that calls it sets the same value.
  void TrustTestCA() const;

  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

 private:
  struct Entry {
    net::X509Ptr cert;
    net::EvpPkeyPtr key;
    std::string cert_file;
    std::string key_file;
  };

  TestCerts();
  const Entry& entry(TestCert which) const { return entries_[static_cast<int>(which)]; }

  static constexpr int kCount = 6;

  TempDir dir_;
  std::string ca_file_;
  Entry entries_[kCount];
};

}  // namespace larkpost::testing
