// signingWriter: the multipart/signed entity of a clear-signed message,
// around the content as it is written, with a detached CMS signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/result.h"
#include "base/status.h"
#include "base/writer.h"
#include "smime/openssl_handles.h"
#include "smime/protection.h"

namespace larkpost::smime {

/// The length of the boundary a signingWriter takes: mime::randomBoundary's.
inline constexpr size_t kBoundaryLength = 60;

/// The bytes a signingWriter writes around `content` bytes when the
/// signature's DER takes `signature_max` bytes: what it always writes, since
/// a shorter signature is made up for by padding.
uint64_t SignedSize(uint64_t signature_max, uint64_t content);

/// The DER size of a detached SHA-256 signature by `signer` with `key`,
/// carrying `chain`, whose signature value has the largest length the key
/// gives (EVP_PKEY_get_size: an RSA signature always has it, an ECDSA one
/// varies by a few bytes). Makes one signature over nothing; fails with
/// "Could not sign: <OpenSSL's reason>" when the key cannot sign.
base::Result<uint64_t> MaxSignatureSize(X509* signer, EVP_PKEY* key, STACK_OF(X509) * chain);

/// Writes, for the content written into it (RFC 8551 section 3.5.3, RFC
/// 1847 section 2.1):
///
///   Content-Type: multipart/signed; protocol="application/pkcs7-signature";
///    micalg=sha-256; boundary="<boundary>"
///   (empty line)
///   --<boundary>
///   <the content: a whole MIME entity, already canonical>
///   --<boundary>
///   Content-Type: application/pkcs7-signature; name="smime.p7s"
///   Content-Transfer-Encoding: base64
///   Content-Disposition: attachment; filename="smime.p7s"
///   (empty line)
///   <the detached signature in base64 lines>
///   --<boundary>--
///   <padding>
///
/// The signature covers exactly the content's bytes (RFC 1847 section 2.1:
/// the CR LF before a boundary belongs to the boundary), digested as they
/// pass. The signature value of ECDSA varies in length, and the size was
/// declared before it existed: the difference to the largest signature is
/// written as blanks on the epilogue's one line, which RFC 2046 section
/// 5.1.1 lets hold any text ("discard-text") that readers ignore, so the
/// entity always takes SignedSize() bytes. Single use: Begin, Write as often
/// as needed, Finish.
class signingWriter final : public base::Writer {
 public:
  /// Prepares a signature by the signer of `protection` (which must sign and
  /// outlive the writer) under `boundary` (kBoundaryLength characters).
  static base::Result<std::unique_ptr<signingWriter>> New(const Protection& protection,
                                                          std::string boundary);

  /// Writes the header field and the first delimiter into `out` (which must
  /// outlive the writer).
  base::Status Begin(base::Writer& out);
  /// Digests `data` and passes it on.
  base::Status Write(std::string_view data) override;
  /// Completes the signature and writes its part, the close delimiter and
  /// the epilogue. Fails with "Could not sign the message: <reason>".
  base::Status Finish();

  /// An empty writer; New makes a usable one.
  signingWriter() = default;
  signingWriter(const signingWriter&) = delete;
  signingWriter& operator=(const signingWriter&) = delete;

 private:
  CmsPtr cms_;
  BioPtr digest_;  // CMS_dataInit's digest BIOs over a null sink
  std::string boundary_;
  uint64_t signature_max_ = 0;
  base::Writer* out_ = nullptr;
};

}  // namespace larkpost::smime
