/*
 * Generates TLS test certificates once per process: a trusted P-256 CA, a second self-signed CA
 * that is not written to disk, and six server identities, each with a fresh key. They are saved as
 * PEM files in a TempDir, and TestCerts::Get builds them on the first call. NewServerCtx turns one
 * identity into a server SSL_CTX, and TrustTestCA points OpenSSL's default trust file at the CA.
 */
#include "testing/test_certs.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace larkpost::testing {
namespace {

// The names a loopback server answers to: a DNS name plus the IPv4 and IPv6 loopback addresses.
constexpr char kAllLocal[] = "DNS:localhost,IP:127.0.0.1,IP:::1";

// Certificate generation cannot fail on a sound machine; when it does, no
// TLS test can run, so stop with the library's reason.
[[noreturn]] void die(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ADD_FAILURE() << "test certificates: " << what << ": " << buf;
  std::abort();
}

struct Issued {
  net::X509Ptr cert;
  net::EvpPkeyPtr key;
};

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) die("extension");
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) die("add extension");
}

// A certificate for `common_name`; a CA when `san` is null, a server
// certificate for the names of `san` otherwise (with no subjectAltName at all
// when `san` is empty). Self-signed without `issuer`.
Issued issue(const char* common_name, const char* san, const Issued* issuer, long serial) {
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  if (!out.key || !out.cert) die("new key or certificate");
  X509* x = out.cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Starting an hour back keeps the certificate valid even when the verifier's clock runs slightly
  // behind; it lasts seven days.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("larkpost tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : out.key.get();
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  X509_set_pubkey(x, out.key.get());

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer_cert, x, nullptr, nullptr, 0);
  addExtension(x, &ctx, NID_subject_key_identifier, "hash");
  if (san == nullptr) {
    addExtension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(x, &ctx, NID_key_usage, "critical,digitalSignature");
    addExtension(x, &ctx, NID_ext_key_usage, "serverAuth");
    // An empty `san` adds no subjectAltName, leaving only the common name to match.
    if (*san != '\0') addExtension(x, &ctx, NID_subject_alt_name, san);
  }
  if (issuer != nullptr) addExtension(x, &ctx, NID_authority_key_identifier, "keyid");
  if (X509_sign(x, signing_key, EVP_sha256()) == 0) die("sign");
  return out;
}

// Writes the certificate when one is given, otherwise the key unencrypted; the file is closed
// before any failure stops the tests.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) die("open PEM file");
  int ok = cert ? PEM_write_X509(f, cert)
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  if (std::fclose(f) != 0 || ok != 1) die("write PEM file");
}

}  // namespace

// A function-local static, built once on the first call even with concurrent callers.
const TestCerts& TestCerts::Get() {
  static const TestCerts certs;
  return certs;
}

TestCerts::TestCerts() {
  Issued ca = issue("larkpost test CA", nullptr, nullptr, 1);
  Issued other_ca = issue("larkpost untrusted CA", nullptr, nullptr, 2);
  // made and names pair by index and fill entries_ in that order, so reordering one without the
  // other mismatches files and identities. Serials run from 10 to 15. The self-signed entry has no
  // issuer, and untrusted-ca chains to other_ca, which is not in ca.pem.
  Issued made[kCount] = {
      issue("localhost", kAllLocal, &ca, 10),
      issue("other.example", "DNS:other.example", &ca, 11),
      issue("localhost", kAllLocal, nullptr, 12),
      issue("localhost", kAllLocal, &other_ca, 13),
      issue("localhost", "", &ca, 14),
      issue("larkpost test server", "IP:::1", &ca, 15),
  };
  const char* names[kCount] = {"localhost",    "other-name",       "self-signed",
                               "untrusted-ca", "common-name-only", "ipv6-loopback"};
  ca_file_ = dir_.Join("ca.pem");
  writePem(ca_file_, ca.cert.get(), nullptr);
  for (int i = 0; i < kCount; ++i) {
    Entry& e = entries_[i];
    e.cert = std::move(made[i].cert);
    e.key = std::move(made[i].key);
    e.cert_file = dir_.Join(std::string(names[i]) + ".pem");
    e.key_file = dir_.Join(std::string(names[i]) + ".key");
    writePem(e.cert_file, e.cert.get(), nullptr);
    writePem(e.key_file, nullptr, e.key.get());
  }
}

// Each call makes a new context, and SSL_CTX_check_private_key confirms that the key matches the
// certificate before it is returned.
std::shared_ptr<SSL_CTX> TestCerts::NewServerCtx(TestCert which) const {
  const Entry& e = entry(which);
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), net::SslCtxDeleter());
  if (!ctx || SSL_CTX_use_certificate(ctx.get(), e.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), e.key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    die("server context");
  }
  return ctx;
}

// Overwrites SSL_CERT_FILE for the whole process. OpenSSL reads it where default verify paths are
// loaded, so contexts that load them trust ca.pem.
void TestCerts::TrustTestCA() const { setenv("SSL_CERT_FILE", ca_file_.c_str(), 1); }

}  // namespace larkpost::testing
