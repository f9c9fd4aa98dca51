// DerFraming: the DER of a CMS EnvelopedData or AuthEnvelopedData around its
// encrypted content, for a content whose length is known before its first
// byte is encrypted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace larkpost::smime {

/// The DER header (identifier and length octets, X.690 section 8.1) of a
/// value with the one-byte identifier `tag` and `length` content bytes.
std::string DerHeader(uint8_t tag, uint64_t length);
/// DerHeader(tag, length).size().
uint64_t DerHeaderSize(uint64_t length);

/// What encloses the encrypted content of an enveloped ContentInfo (RFC 5652
/// sections 3 and 6.1, RFC 5083 section 2.1):
///
///   ContentInfo SEQUENCE { contentType, [0] EXPLICIT
///     (Auth)EnvelopedData SEQUENCE { version, recipientInfos, ...,
///       EncryptedContentInfo SEQUENCE { contentType, algorithm,
///         [0] IMPLICIT OCTET STRING encryptedContent }
///       [mac OCTET STRING] } }
///
/// Each enclosing value is kept as its identifier, the bytes of its content
/// before the next value inward and the bytes after it; only the lengths
/// change with the content's length, so the encoding's size is known for any
/// content length, and it is written as a prefix, the content as it comes,
/// then a suffix. The content goes as one primitive, definite-length
/// OCTET STRING: DER, which every reader takes.
class DerFraming {
 public:
  /// Reads the framing from `der`, the DER of such a ContentInfo made with
  /// an empty encryptedContent and, for AuthEnvelopedData (`mac_length` >
  /// 0), an empty mac that later holds `mac_length` bytes. Fails, naming
  /// what it missed, when `der` is not of that shape.
  static base::Result<DerFraming> Parse(std::string_view der, size_t mac_length);

  /// The bytes of the whole encoding around `content` bytes of encrypted
  /// content: Prefix(content).size() + content + the suffix's size.
  uint64_t Size(uint64_t content) const;
  /// Everything before the encrypted content: every enclosing header with
  /// its length for `content` bytes, the fields before the content, and the
  /// content's own header.
  std::string Prefix(uint64_t content) const;
  /// Everything after the encrypted content: the mac, when there is one
  /// (`mac` must then hold mac_length bytes), and the fields after it.
  std::string Suffix(std::string_view mac) const;

 private:
  struct level {
    uint8_t tag = 0;
    std::string before;
    std::string after;
  };
  // The content length of each level around `content` bytes of encrypted
  // content, from the ContentInfo inward.
  std::vector<uint64_t> bodies(uint64_t content) const;

  // From the ContentInfo inward; the last level's inner value is the
  // encrypted content.
  std::vector<level> levels_;
  size_t mac_length_ = 0;
};

}  // namespace larkpost::smime
