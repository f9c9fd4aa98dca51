// ProtectedMessage: a prepared message clear-signed, encrypted, or signed
// then encrypted (S/MIME, RFC 8551), as it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/status.h"
#include "base/writer.h"
#include "log/logger.h"
#include "mime/message.h"
#include "smime/envelope_writer.h"
#include "smime/protection.h"
#include "smime/signing_writer.h"

namespace larkpost::smime {

/// The bytes sent for a message whose plain composition takes `composed`
/// bytes, of which the first `header_fields` stay outside
/// (mime::HeaderFieldsSize): what ProtectMessage's size() gives for it.
/// Non-decreasing in `composed`. For splitting files into messages before
/// any is prepared.
uint64_t ProtectedSize(const Protection& protection, uint64_t header_fields, uint64_t composed);

/// One message as it goes out:
///
///   Date, Message-ID, Subject, From, To, Cc, MIME-Version (as composed)
///   then, encrypting (RFC 8551 section 3.3):
///     Content-Type: application/pkcs7-mime; smime-type=enveloped-data;
///      name="smime.p7m"          (authEnveloped-data for AES-GCM)
///     Content-Transfer-Encoding: base64
///     Content-Disposition: attachment; filename="smime.p7m"
///     (empty line, the enveloped data in base64 lines, CR LF)
///   or, signing only, the multipart/signed entity (signingWriter).
///
/// What is encrypted or signed is the rest of the composed message: its
/// Content-Type and the body, a MIME entity of its own. With both, the
/// multipart/signed entity is what is encrypted: signed first, then
/// encrypted (RFC 8551 section 3.6). Nothing of it is held in memory: the
/// composed message streams through the signature's digest and the cipher
/// into the sink.
class ProtectedMessage {
 public:
  /// The Message-ID header's value, angle brackets included.
  const std::string& message_id() const { return message_.message_id(); }
  /// The number of attachment parts inside.
  size_t attachments() const { return message_.attachments(); }
  /// The bytes WriteTo writes when every file gives exactly its Size().
  uint64_t size() const { return size_; }

  /// Writes the message into `sink` as PreparedMessage::WriteTo does, and
  /// fails where it does (an attachment that fails or changes size) or with
  /// the failure of signing, encrypting, or of a write to `sink`, after which
  /// the message is incomplete and must not be ended. Call it once.
  base::Status WriteTo(base::Writer& sink, log::Logger* log);

 private:
  friend base::Result<ProtectedMessage> ProtectMessage(std::shared_ptr<const Protection> protection,
                                                       mime::PreparedMessage message,
                                                       const mime::MessageSources& sources);
  explicit ProtectedMessage(mime::PreparedMessage message) : message_(std::move(message)) {}

  // The bytes after the header fields: the content to protect.
  uint64_t innerSize() const { return message_.size() - message_.header_fields_size(); }

  std::shared_ptr<const Protection> protection_;
  mime::PreparedMessage message_;
  std::unique_ptr<signingWriter> signer_;      // when signing
  std::unique_ptr<envelopeWriter> envelope_;   // when encrypting
  uint64_t size_ = 0;
};

/// Wraps `message` with what `protection` asks for: draws the boundary of
/// the multipart/signed entity from `sources` when signing, and makes the
/// content key and encrypts it to every recipient when encrypting. Fails
/// with the random source's failure or "Could not sign the message: ..." /
/// "Could not encrypt the message: ...".
base::Result<ProtectedMessage> ProtectMessage(std::shared_ptr<const Protection> protection,
                                              mime::PreparedMessage message,
                                              const mime::MessageSources& sources);

}  // namespace larkpost::smime
