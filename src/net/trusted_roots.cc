// The trusted roots of the TLS client: a lookup by subject in the hashed
// folders, then a bundle file read only when the folders fall short.

#include "net/trusted_roots.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <memory>

#include "net/tls_error.h"

namespace larkpost::net {
namespace {

// The method data of a bundle lookup.
struct LazyBundle {
  std::string path;
  bool read = false;
};

LazyBundle* bundleOf(X509_LOOKUP* lookup) {
  return static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lookup));
}

void freeBundle(X509_LOOKUP* lookup) { std::unique_ptr<LazyBundle> owned(bundleOf(lookup)); }

// Puts `found` into `ret` the way OpenSSL's own lookups do: without a
// reference of its own, since X509_STORE_CTX_get_by_subject takes one for
// its caller and the store keeps the object alive meanwhile. The public
// setters take a reference, which is given back at once.
int giveUnreferenced(X509_OBJECT* found, X509_OBJECT* ret) {
  if (X509* cert = X509_OBJECT_get0_X509(found)) {
    if (X509_OBJECT_set1_X509(ret, cert) != 1) return 0;
    X509_free(cert);
    return 1;
  }
  if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(found)) {
    if (X509_OBJECT_set1_X509_CRL(ret, crl) != 1) return 0;
    X509_CRL_free(crl);
    return 1;
  }
  return 0;
}

// Asked only when the store holds nothing for `name` and the folders had
// nothing either: reads the bundle into the store once, then looks again.
int bundleBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                    X509_OBJECT* ret) {
  LazyBundle* bundle = bundleOf(lookup);
  if (bundle == nullptr) return 0;
  if (!bundle->read) {
    bundle->read = true;
    // A missing or unreadable bundle trusts nothing and is no error, as with
    // OpenSSL's default paths; nor may its errors pass for the handshake's.
    ERR_set_mark();
    (void)X509_load_cert_crl_file(lookup, bundle->path.c_str(), X509_FILETYPE_PEM);
    ERR_pop_to_mark();
  }
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
  const int ok = found != nullptr ? giveUnreferenced(found, ret) : 0;
  X509_STORE_unlock(store);
  return ok;
}

// The method of bundle lookups: made once and kept for the process, as
// OpenSSL's own methods are static.
X509_LOOKUP_METHOD* lazyBundleMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("bundle file read on first use");
    if (m != nullptr && (X509_LOOKUP_meth_set_get_by_subject(m, bundleBySubject) != 1 ||
                         X509_LOOKUP_meth_set_free(m, freeBundle) != 1)) {
      X509_LOOKUP_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

}  // namespace

TrustedRoots TrustedRoots::FromEnvironment() {
  // secure_getenv, as OpenSSL reads these: a set-user-ID process ignores them.
  const char* file = secure_getenv(X509_get_default_cert_file_env());
  const char* dir = secure_getenv(X509_get_default_cert_dir_env());
  return TrustedRoots{.bundle_file = file != nullptr ? file : X509_get_default_cert_file(),
                      .folders = dir != nullptr ? dir : X509_get_default_cert_dir()};
}

base::Status UseTrustedRoots(X509_STORE* store, const TrustedRoots& roots) {
  ERR_clear_error();
  if (!roots.folders.empty()) {
    X509_LOOKUP* folders = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (folders == nullptr) return OpenSslError("TLS client settings: trusted roots");
    // A folder that does not exist is looked into in vain, as with the
    // default paths.
    if (X509_LOOKUP_add_dir(folders, roots.folders.c_str(), X509_FILETYPE_PEM) != 1) {
      return OpenSslError("TLS client settings: trusted roots");
    }
  }
  if (!roots.bundle_file.empty()) {
    X509_LOOKUP_METHOD* method = lazyBundleMethod();
    X509_LOOKUP* bundle = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
    if (bundle == nullptr) return OpenSslError("TLS client settings: trusted roots");
    auto data = std::make_unique<LazyBundle>(LazyBundle{.path = roots.bundle_file});
    // A store given roots twice has its one bundle lookup back: the new
    // bundle takes the place of the old.
    std::unique_ptr<LazyBundle> replaced(bundleOf(bundle));
    if (X509_LOOKUP_set_method_data(bundle, data.get()) != 1) {
      (void)replaced.release();
      return OpenSslError("TLS client settings: trusted roots");
    }
    data.release();  // freed by freeBundle with the lookup
  }
  return base::Status::OK();
}

}  // namespace larkpost::net
