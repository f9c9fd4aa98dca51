// Loading the S/MIME settings: the certificates and the key, checked, and a
// trial of each operation.
#include "smime/protection.h"

#include <chrono>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/ascii.h"
#include "base/quoted.h"
#include "smime/certificates.h"
#include "smime/envelope_writer.h"
#include "smime/signing_writer.h"

namespace larkpost::smime {
namespace {

// `key` and the file it names, as errors and -check show them.
std::string keyAndFile(std::string_view key, const std::string& path) {
  return fmt::format("{} {}", key, base::quoted(path));
}

void warnIfEnding(log::Logger* log, const CertificateSummary& cert, base::TimePoint now) {
  const auto days = std::chrono::floor<std::chrono::days>(cert.not_after - now).count();
  if (log == nullptr || days >= kExpiryWarningDays) return;
  (void)log->Warningf("S/MIME {} certificate {} ({}) expires in {} days ({})", cert.role,
                      base::quoted(cert.subject), cert.key, days, UtcDate(cert.not_after));
}

bool namesAddress(const std::vector<std::string>& names, std::string_view address) {
  for (const std::string& name : names) {
    // Mail readers match certificates to addresses without regard to case.
    if (base::EqualIgnoringAsciiCase(name, address)) return true;
  }
  return false;
}

// Reads and checks the recipients' certificates into `stack`, and fails when a
// recipient has none.
base::Status loadRecipients(const Settings& s, base::TimePoint now, log::Logger* log,
                            X509StackPtr& stack,
                            std::vector<CertificateSummary>& summaries) {
  stack.reset(sk_X509_new_null());
  if (!stack) return OpenSslError("mail.smime.encrypt_to");
  std::vector<std::string> addresses;
  for (size_t i = 0; i < s.encrypt_to.size(); ++i) {
    const std::string where =
        keyAndFile(fmt::format("mail.smime.encrypt_to[{}]", i), s.encrypt_to[i]);
    base::Result<std::vector<X509Ptr>> certs = ReadCertificates(s.encrypt_to[i]);
    if (!certs.ok()) return certs.error().Wrap(where);
    size_t taken = 0;
    for (X509Ptr& cert : *certs) {
      const std::string subject = SubjectText(cert.get());
      // The certificates taken from a signed mail (openssl pkcs7
      // -print_certs) come with their issuers; a CA is nobody to mail.
      if ((X509_get_extension_flags(cert.get()) & EXFLAG_CA) != 0) {
        if (log != nullptr) {
          (void)log->Debugf("smime.LoadProtection: Passing over the CA certificate {} of {}",
                            base::quoted(subject), where);
        }
        continue;
      }
      ++taken;
      if (base::Status st = CheckCertificate(cert.get(), Purpose::kEncryption, now); !st.ok()) {
        return base::Status::Error(
            fmt::format("{}: certificate {} {}", where, base::quoted(subject), st.message()));
      }
      for (std::string& address : CertificateAddresses(cert.get())) {
        addresses.push_back(std::move(address));
      }
      summaries.push_back({"recipient", where, subject, NotAfter(cert.get())});
      warnIfEnding(log, summaries.back(), now);
      if (sk_X509_push(stack.get(), cert.get()) <= 0) return OpenSslError(where);
      (void)cert.release();  // the stack owns it now
    }
    if (taken == 0) {
      return base::Status::Error(
          fmt::format("{}: the file holds CA certificates only, no recipient's", where));
    }
  }
  // Nobody may get a message they cannot open, and nobody is mailed in the
  // clear by mistake: every recipient of the envelope needs a certificate.
  for (const Recipient& r : s.recipients) {
    if (!namesAddress(addresses, r.address)) {
      return base::Status::Error(fmt::format(
          "mail.smime.encrypt_to: no certificate names the recipient {} ({}); add their "
          "certificate to mail.smime.encrypt_to, or take the address out",
          base::quoted(r.address), r.key));
    }
  }
  return base::Status::OK();
}

// A password callback that never asks: an encrypted key must fail, not
// wait for a terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

base::Result<EvpPkeyPtr> readKey(const Settings& s) {
  const std::string_view pem = s.sign_key_pem;
  if (pem.find("ENCRYPTED") != std::string_view::npos) {
    return base::Status::Error(
        "the key is encrypted; it must be stored unencrypted, in a file only its user can read");
  }
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return OpenSslError("could not read the key");
  ERR_clear_error();
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key) {
    // The library's reasons say nothing of the key's bytes, but nothing
    // more is needed than this.
    ERR_clear_error();
    return base::Status::Error("the file holds no PEM private key that can be read");
  }
  return key;
}

// Reads and checks the signer's certificate, chain and key.
base::Status loadSigner(const Settings& s, base::TimePoint now, log::Logger* log, X509Ptr& signer, X509StackPtr& chain, EvpPkeyPtr& key,
                        std::vector<CertificateSummary>& summaries) {
  const std::string cert_where = keyAndFile("mail.smime.sign_certificate", s.sign_certificate);
  const std::string key_where = keyAndFile("mail.smime.sign_key_file", s.sign_key_file);
  base::Result<std::vector<X509Ptr>> certs = ReadCertificates(s.sign_certificate);
  if (!certs.ok()) return certs.error().Wrap(cert_where);
  signer = std::move(certs->front());
  const std::string subject = SubjectText(signer.get());
  if (base::Status st = CheckCertificate(signer.get(), Purpose::kSigning, now); !st.ok()) {
    return base::Status::Error(
        fmt::format("{}: certificate {} {}", cert_where, base::quoted(subject), st.message()));
  }
  chain.reset(sk_X509_new_null());
  if (!chain) return OpenSslError(cert_where);
  for (size_t i = 1; i < certs->size(); ++i) {
    X509Ptr& cert = (*certs)[i];
    if (now > NotAfter(cert.get()) && log != nullptr) {
      (void)log->Warningf("The chain of {} holds the certificate {}, which expired on {}",
                          cert_where, base::quoted(SubjectText(cert.get())),
                          UtcDate(NotAfter(cert.get())));
    }
    if (sk_X509_push(chain.get(), cert.get()) <= 0) return OpenSslError(cert_where);
    (void)cert.release();
  }
  summaries.push_back({"signing", cert_where, subject, NotAfter(signer.get())});
  warnIfEnding(log, summaries.back(), now);

  base::Result<EvpPkeyPtr> read = readKey(s);
  if (!read.ok()) return read.error().Wrap(key_where);
  key = std::move(*read);
  if (X509_check_private_key(signer.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Status::Error(
        fmt::format("{}: the key does not match the certificate of {}", key_where, cert_where));
  }
  // RFC 8550 section 3: receiving agents check that the address in From
  // matches one the signer's certificate names; readers show the signature
  // as another's otherwise.
  if (!s.sender.empty() && !namesAddress(CertificateAddresses(signer.get()), s.sender) &&
      log != nullptr) {
    (void)log->Warningf(
        "The S/MIME signing certificate {} does not name the sender {}; mail readers will show "
        "the signature as someone else's",
        base::quoted(subject), base::quoted(s.sender));
  }
  return base::Status::OK();
}

}  // namespace

std::string DescribeProtection(const Protection& p) {
  std::string out;
  if (p.encrypts()) {
    const size_t n = p.recipient_count();
    out = fmt::format("encrypted to {} {} ({})", n, n == 1 ? "certificate" : "certificates",
                      p.cipher() == Cipher::kAes256Gcm ? "aes-256-gcm" : "aes-256-cbc");
  }
  if (p.signs()) {
    if (!out.empty()) out += " and ";
    out += fmt::format("signed as {}", base::quoted(p.signer_subject()));
  }
  return out;
}

size_t Protection::recipient_count() const {
  return recipients_ ? static_cast<size_t>(sk_X509_num(recipients_.get())) : 0;
}

base::Result<std::shared_ptr<const Protection>> LoadProtection(const Settings& s,
                                                              base::TimePoint now,
                                                              log::Logger* log) {
  if (s.encrypt_to.empty() && s.sign_certificate.empty() && s.sign_key_file.empty()) {
    return base::Status::Error(
        "mail.smime is set but names neither encrypt_to nor sign_certificate");
  }
  if (s.sign_certificate.empty() != s.sign_key_file.empty()) {
    return base::Status::Error(s.sign_certificate.empty()
                                   ? "mail.smime.sign_key_file is set without sign_certificate"
                                   : "mail.smime.sign_certificate is set without sign_key_file");
  }
  auto p = std::make_shared<Protection>();
  p->cipher_ = s.cipher;
  if (!s.encrypt_to.empty()) {
    if (base::Status st = loadRecipients(s, now, log, p->recipients_, p->summaries_); !st.ok()) {
      return st;
    }
    // A trial envelope: the framing every message's will have, and a
    // certificate OpenSSL cannot encrypt to fails here.
    base::Result<std::unique_ptr<envelopeWriter>> trial =
        envelopeWriter::New(p->recipients_.get(), s.cipher);
    if (!trial.ok()) return trial.error().Wrap("mail.smime.encrypt_to");
    p->framing_ = (*trial)->framing();
  }
  if (!s.sign_certificate.empty()) {
    if (base::Status st = loadSigner(s, now, log, p->signer_, p->chain_, p->key_, p->summaries_);
        !st.ok()) {
      return st;
    }
    p->signer_subject_ = SubjectText(p->signer_.get());
    base::Result<uint64_t> largest = MaxSignatureSize(p->signer_.get(), p->key_.get(), p->chain_.get());
    if (!largest.ok()) {
      return largest.error().Wrap(keyAndFile("mail.smime.sign_key_file", s.sign_key_file));
    }
    p->signature_max_ = *largest;
  }
  return std::shared_ptr<const Protection>(std::move(p));
}

}  // namespace larkpost::smime
