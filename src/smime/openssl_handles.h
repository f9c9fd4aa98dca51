// Owners for the OpenSSL objects of S/MIME, and the one converter of
// OpenSSL's error queue into a Status.
#pragma once

#include <memory>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/status.h"

namespace larkpost::smime {

struct BioDeleter {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
struct CmsDeleter {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509StackDeleter {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

/// Drains the calling thread's OpenSSL error queue into the failure
/// "context: reason" (the newest entry's reason first, then the older ones,
/// joined by ": "); "context: unknown OpenSSL error" when the queue is
/// empty. The reasons are the library's fixed texts: they never hold the
/// bytes of a key or a message.
base::Status OpenSslError(std::string_view context);

}  // namespace larkpost::smime
