// Reading and checking S/MIME certificates.
#include "smime/certificates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/regular_file.h"

namespace larkpost::smime {
namespace {

// The file whole, at most kMaxCertificateFileSize bytes.
base::Result<std::string> readSmallFile(const std::string& path) {
  base::Result<base::RegularFile> file = base::OpenRegularFile(AT_FDCWD, path);
  if (!file.ok()) return file.error();
  std::string text(kMaxCertificateFileSize + 1, '\0');
  size_t filled = 0;
  while (filled < text.size()) {
    ssize_t n = ::read(file->fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("", errno);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled > kMaxCertificateFileSize) {
    return base::Status::Error(
        fmt::format("the file holds more than {} bytes", kMaxCertificateFileSize));
  }
  text.resize(filled);
  return text;
}

base::Result<base::TimePoint> timeOf(const ASN1_TIME* t) {
  struct tm parts {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) {
    return base::Status::Error("holds a validity time that does not parse");
  }
  return std::chrono::system_clock::from_time_t(::timegm(&parts));
}

// The usage `purpose` needs of a certificate with a key of `key_type`, in
// RFC 5280 section 4.2.1.3's words: "The keyEncipherment bit is asserted
// when the subject public key is used for enciphering private or secret
// keys, i.e., for key transport"; "The keyAgreement bit is asserted when
// the subject public key is used for key agreement"; "The digitalSignature
// bit is asserted when the subject public key is used for verifying digital
// signatures, other than signatures on certificates (bit 5) and CRLs (bit
// 6)". A signer's nonRepudiation (contentCommitment) serves too.
struct usageNeed {
  uint32_t bits;
  const char* name;
  const char* what;
};

base::Result<usageNeed> usageFor(int key_type, Purpose purpose) {
  if (key_type != EVP_PKEY_RSA && key_type != EVP_PKEY_EC) {
    const char* name = OBJ_nid2sn(key_type);
    return base::Status::Error(fmt::format("holds a {} key; S/MIME here takes RSA and EC keys",
                                           name != nullptr ? name : "unknown"));
  }
  if (purpose == Purpose::kSigning) {
    return usageNeed{KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION, "digitalSignature", "signing"};
  }
  if (key_type == EVP_PKEY_RSA) {
    return usageNeed{KU_KEY_ENCIPHERMENT, "keyEncipherment", "RSA key transport"};
  }
  return usageNeed{KU_KEY_AGREEMENT, "keyAgreement", "EC key agreement"};
}

}  // namespace

base::Result<std::vector<X509Ptr>> ReadCertificates(const std::string& path) {
  base::Result<std::string> text = readSmallFile(path);
  if (!text.ok()) return text.error();
  BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  if (!bio) return OpenSslError("could not read the file");
  std::vector<X509Ptr> certs;
  ERR_clear_error();
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (cert) {
      certs.push_back(std::move(cert));
      continue;
    }
    // The end of the file shows as a missing start line; anything else is
    // a block that does not parse.
    const unsigned long err = ERR_peek_last_error();
    if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      break;
    }
    return OpenSslError("a certificate does not parse");
  }
  if (certs.empty()) return base::Status::Error("the file holds no PEM certificate");
  return certs;
}

base::Status CheckCertificate(X509* cert, Purpose purpose, base::TimePoint now) {
  base::Result<base::TimePoint> not_before = timeOf(X509_get0_notBefore(cert));
  if (!not_before.ok()) return not_before.error();
  base::Result<base::TimePoint> not_after = timeOf(X509_get0_notAfter(cert));
  if (!not_after.ok()) return not_after.error();
  if (now > *not_after) return base::Status::Error(fmt::format("expired on {}", UtcDate(*not_after)));
  if (now < *not_before) {
    return base::Status::Error(fmt::format("is not valid before {}", UtcDate(*not_before)));
  }
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return OpenSslError("holds a public key that does not parse");
  base::Result<usageNeed> need = usageFor(EVP_PKEY_get_base_id(key), purpose);
  if (!need.ok()) return need.error();
  // Without the extension every usage is allowed: X509_get_key_usage and
  // X509_get_extended_key_usage then return every bit.
  if ((X509_get_key_usage(cert) & need->bits) == 0) {
    return base::Status::Error(fmt::format("has a key usage without {}, which {} needs",
                                           need->name, need->what));
  }
  // RFC 8550 section 4.4.4: when the extended key usage extension is
  // present, S/MIME agents check that it holds emailProtection or
  // anyExtendedKeyUsage; readers refuse a message made otherwise.
  if ((X509_get_extended_key_usage(cert) & (XKU_SMIME | XKU_ANYEKU)) == 0) {
    return base::Status::Error("has an extended key usage without emailProtection");
  }
  return base::Status::OK();
}

std::vector<std::string> CertificateAddresses(X509* cert) {
  std::vector<std::string> addresses;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_EMAIL) continue;
    const ASN1_IA5STRING* text = name->d.rfc822Name;
    addresses.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                           static_cast<size_t>(ASN1_STRING_length(text)));
  }
  GENERAL_NAMES_free(names);
  X509_NAME* subject = X509_get_subject_name(cert);
  for (int at = X509_NAME_get_index_by_NID(subject, NID_pkcs9_emailAddress, -1); at >= 0;
       at = X509_NAME_get_index_by_NID(subject, NID_pkcs9_emailAddress, at)) {
    const ASN1_STRING* text = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    addresses.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                           static_cast<size_t>(ASN1_STRING_length(text)));
  }
  return addresses;
}

std::string SubjectText(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) {
    ERR_clear_error();
    return "?";
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

base::TimePoint NotAfter(X509* cert) {
  base::Result<base::TimePoint> t = timeOf(X509_get0_notAfter(cert));
  return t.ok() ? *t : base::TimePoint{};
}

std::string UtcDate(base::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm utc {};
  if (gmtime_r(&secs, &utc) == nullptr) return "?";
  return fmt::format("{:04d}-{:02d}-{:02d}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

}  // namespace larkpost::smime
