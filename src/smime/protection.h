// Protection: the S/MIME settings of a job, loaded and checked once: the
// recipients' certificates, the signer's certificate, chain and key, and the
// content cipher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "base/local_time.h"
#include "base/result.h"
#include "log/logger.h"
#include "smime/der_framing.h"
#include "smime/openssl_handles.h"

namespace larkpost::smime {

/// The content-encryption algorithm.
enum class Cipher {
  kAes256Cbc,  // EnvelopedData (RFC 5652 section 6), which every S/MIME reader opens
  kAes256Gcm,  // AuthEnvelopedData (RFC 5083) with AES-GCM (RFC 5084)
};

/// An address the recipients' certificates must cover, with the key it was
/// configured under ("mail.to[0]").
struct Recipient {
  std::string address;  // bare: local part, "@", domain in A-labels
  std::string key;
};

/// What mail.smime names, with the content of the key file.
struct Settings {
  std::vector<std::string> encrypt_to;  // PEM files, each with one or more certificates; CA
                                        // certificates among them (a chain) are passed over
  std::string sign_certificate;         // PEM file: the signer's certificate, then its chain
  std::string sign_key_file;            // named in messages only
  std::string sign_key_pem;             // the key file's content: a secret, never shown
  Cipher cipher = Cipher::kAes256Cbc;
  /// Every recipient of the envelope (to, copy, blind_copy).
  std::vector<Recipient> recipients;
  /// The sender's bare address, which the signing certificate should name.
  std::string sender;
};

/// One certificate as -check and the dry run show it.
struct CertificateSummary {
  std::string role;  // "recipient" or "signing"
  std::string key;   // the key and file it came from: mail.smime.encrypt_to[0] "file"
  std::string subject;
  base::TimePoint not_after;
};

/// Loaded, checked and immutable; shared by every message of a run.
class Protection {
 public:
  /// Neither encrypts nor signs; LoadProtection makes a useful one.
  Protection() = default;
  Protection(const Protection&) = delete;
  Protection& operator=(const Protection&) = delete;

  bool encrypts() const { return recipients_ != nullptr; }
  bool signs() const { return signer_ != nullptr; }
  /// The number of certificates the content key is encrypted to.
  size_t recipient_count() const;
  /// The signing certificate's subject (RFC 2253); empty when not signing.
  const std::string& signer_subject() const { return signer_subject_; }
  Cipher cipher() const { return cipher_; }
  /// Every certificate, the recipients' in order, then the signer's.
  const std::vector<CertificateSummary>& certificates() const { return summaries_; }

  // What the composition needs; all owned here, valid while this lives.
  STACK_OF(X509) * recipients() const { return recipients_.get(); }
  X509* signer() const { return signer_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  STACK_OF(X509) * chain() const { return chain_.get(); }
  /// The framing every message's enveloped data has (lengths only: each
  /// message draws its own content key), for sizing messages before they
  /// are prepared. REQUIRES: encrypts().
  const DerFraming& framing() const { return framing_; }
  /// The DER size of a detached signature whose signature value has its
  /// largest length. REQUIRES: signs().
  uint64_t signature_max() const { return signature_max_; }

 private:
  friend base::Result<std::shared_ptr<const Protection>> LoadProtection(const Settings& settings,
                                                                       base::TimePoint now,
                                                                       log::Logger* log);

  X509StackPtr recipients_;
  X509Ptr signer_;
  EvpPkeyPtr key_;
  X509StackPtr chain_;
  Cipher cipher_ = Cipher::kAes256Cbc;
  std::string signer_subject_;
  std::vector<CertificateSummary> summaries_;
  DerFraming framing_;
  uint64_t signature_max_ = 0;
};

/// What the messages would be, in words for the dry run: "encrypted to 2
/// certificates (aes-256-cbc) and signed as \"CN=Robot\"", "signed as ...",
/// "encrypted to 1 certificate (aes-256-gcm)".
std::string DescribeProtection(const Protection& protection);

/// A certificate that ends within this many days gets a warning at load.
inline constexpr int kExpiryWarningDays = 30;

/// Reads and checks what `settings` names at `now`, and makes one trial
/// envelope and signature, so that a key or certificate OpenSSL cannot use
/// fails here rather than in the middle of a send. Each failure names the
/// key and file it is about, never the content of the key file:
///   "mail.smime.encrypt_to[1] \"bob.pem\": certificate \"CN=Bob\" expired on 2026-01-31"
///   "mail.smime.encrypt_to: no certificate names the recipient \"carol@example.org\" (mail.to[2])"
///   "mail.smime.sign_key_file \"key.pem\": the key does not match the certificate of
///    mail.smime.sign_certificate"
/// Logs through `log` (when not null) a warning for each certificate that
/// ends within kExpiryWarningDays, and one when the signing certificate does
/// not name the sender. Fails also when neither encrypt_to nor a signer is
/// set.
base::Result<std::shared_ptr<const Protection>> LoadProtection(const Settings& settings,
                                                              base::TimePoint now,
                                                              log::Logger* log);

}  // namespace larkpost::smime
