// envelopeWriter: a message's content encrypted as CMS enveloped data, as it
// is written, in DER whose length is fixed before the first byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/result.h"
#include "base/status.h"
#include "base/writer.h"
#include "smime/der_framing.h"
#include "smime/openssl_handles.h"
#include "smime/protection.h"

namespace larkpost::smime {

/// The encrypted content's length for `content` bytes of plaintext: AES-CBC
/// pads to whole blocks, always adding at least one byte (RFC 5652 section
/// 6.3); AES-GCM, a counter mode, adds nothing, its tag going into the mac
/// (RFC 5083 section 2.1).
uint64_t EncryptedContentSize(Cipher cipher, uint64_t content);

/// The DER size of the enveloped data around `content` bytes of plaintext,
/// with the lengths of `framing`.
uint64_t EnvelopeSize(const DerFraming& framing, Cipher cipher, uint64_t content);

/// OpenSSL's CMS makes the content key and IV (or nonce), encrypts the key to
/// every recipient (RSA key transport, or ephemeral-static ECDH with the
/// X9.63 KDF over SHA-256 for an EC certificate, RFC 5753) and initialises
/// the cipher; the writer then runs that cipher over the content itself and
/// puts the DER around it (DerFraming), so that the output's length depends
/// only on the content's length and each Write's output goes straight on.
/// Single use: Begin, Write as often as needed, Finish.
class envelopeWriter final : public base::Writer {
 public:
  /// A fresh envelope for `recipients` (at least one) with `cipher`. Fails
  /// with "Could not encrypt the message: <OpenSSL's reason>".
  static base::Result<std::unique_ptr<envelopeWriter>> New(STACK_OF(X509) * recipients,
                                                           Cipher cipher);

  /// The framing of this envelope.
  const DerFraming& framing() const { return framing_; }
  /// The bytes written into `out` for `content` bytes of plaintext.
  uint64_t Size(uint64_t content) const { return EnvelopeSize(framing_, cipher_, content); }

  /// Writes into `out` (which must outlive the writer) everything before the
  /// encrypted content, for exactly `content` bytes of plaintext.
  base::Status Begin(base::Writer& out, uint64_t content);
  /// Encrypts `data` and writes what the cipher gives into `out`. Fails with
  /// `out`'s failure, OpenSSL's, or when more than the announced content
  /// comes.
  base::Status Write(std::string_view data) override;
  /// The cipher's last block, the mac for AES-GCM, and the rest of the DER.
  /// Fails when less than the announced content came.
  base::Status Finish();

  /// An empty writer; New makes a usable one.
  envelopeWriter() = default;
  envelopeWriter(const envelopeWriter&) = delete;
  envelopeWriter& operator=(const envelopeWriter&) = delete;

 private:

  CmsPtr cms_;
  BioPtr chain_;                     // CMS_dataInit's: the cipher BIO owns ctx_
  EVP_CIPHER_CTX* ctx_ = nullptr;
  DerFraming framing_;
  Cipher cipher_ = Cipher::kAes256Cbc;
  size_t mac_length_ = 0;
  base::Writer* out_ = nullptr;
  uint64_t expected_ = 0;   // plaintext announced by Begin
  uint64_t taken_ = 0;      // plaintext written so far
  uint64_t produced_ = 0;   // ciphertext written so far
  std::unique_ptr<unsigned char[]> buffer_;
};

}  // namespace larkpost::smime
