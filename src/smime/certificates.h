// Certificates for S/MIME: reading them from PEM files, the checks one must
// pass before a message is encrypted to it or signed with it, and the
// addresses it names.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "base/local_time.h"
#include "base/result.h"
#include "base/status.h"
#include "smime/openssl_handles.h"

namespace larkpost::smime {

/// The most bytes a certificate file may hold: a chain of a few dozen
/// certificates.
inline constexpr size_t kMaxCertificateFileSize = 1024 * 1024;

/// Every certificate of the PEM file at `path`, in the file's order.
/// Fails with the system's reason, "not a regular file", "the file holds
/// more than 1048576 bytes", "the file holds no PEM certificate", or the
/// library's reason for a certificate that does not parse. The caller names
/// the file.
base::Result<std::vector<X509Ptr>> ReadCertificates(const std::string& path);

/// What a certificate is used for.
enum class Purpose {
  kEncryption,  // a recipient's: the content key is encrypted to it
  kSigning,     // the sender's: it signs the message
};

/// Whether `cert` may serve `purpose` at `now`: within its validity, with an
/// RSA or EC key, and with a key usage and an extended key usage (when the
/// certificate has them) that allow it. Fails with the reason: "expired on
/// 2026-01-31", "is not valid before 2026-01-31", "holds a DSA key; S/MIME
/// here takes RSA and EC keys", "has a key usage without keyEncipherment,
/// which RSA key transport needs" (keyAgreement for EC, digitalSignature for
/// signing), "has an extended key usage without emailProtection".
base::Status CheckCertificate(X509* cert, Purpose purpose, base::TimePoint now);

/// The mail addresses `cert` names: each rfc822Name of its subjectAltName,
/// then each emailAddress attribute of its subject, as written.
std::vector<std::string> CertificateAddresses(X509* cert);

/// The subject as one line (RFC 2253: "CN=Alice,O=Example").
std::string SubjectText(X509* cert);

/// The end of the certificate's validity (notAfter).
base::TimePoint NotAfter(X509* cert);

/// A UTC date, "2026-03-16", as certificates count in UTC.
std::string UtcDate(base::TimePoint t);

}  // namespace larkpost::smime
