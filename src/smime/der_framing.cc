// Reading the framing of an enveloped ContentInfo and writing it again for
// another content length.
#include "smime/der_framing.h"

#include <array>

#include <fmt/format.h>

namespace larkpost::smime {
namespace {

// The identifiers met on the way in (X.690 section 8.1.2).
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kContext0Constructed = 0xA0;  // [0] EXPLICIT
constexpr uint8_t kContext0Primitive = 0x80;    // [0] IMPLICIT OCTET STRING
constexpr uint8_t kOctetString = 0x04;

// The level of the (Auth)EnvelopedData, whose fields after the content info
// hold the mac.
constexpr size_t kEnvelopedDataLevel = 2;

struct tlv {
  uint8_t tag = 0;
  size_t header = 0;  // identifier and length octets
  size_t length = 0;  // content octets
  size_t size() const { return header + length; }
};

// The value that starts `der`, in DER: one-byte identifier, definite length
// in its shortest form.
base::Result<tlv> readTlv(std::string_view der) {
  if (der.size() < 2) return base::Status::Error("the encoding ends inside a header");
  tlv out;
  out.tag = static_cast<uint8_t>(der[0]);
  if ((out.tag & 0x1F) == 0x1F) return base::Status::Error("a multi-byte identifier");
  const uint8_t first = static_cast<uint8_t>(der[1]);
  if (first < 0x80) {
    out.header = 2;
    out.length = first;
  } else {
    const size_t octets = first & 0x7F;
    if (octets == 0 || octets > 8) return base::Status::Error("an indefinite or oversized length");
    if (der.size() < 2 + octets) return base::Status::Error("the encoding ends inside a length");
    uint64_t length = 0;
    for (size_t i = 0; i < octets; ++i) length = length << 8 | static_cast<uint8_t>(der[2 + i]);
    out.header = 2 + octets;
    out.length = static_cast<size_t>(length);
  }
  if (der.size() - out.header < out.length) {
    return base::Status::Error("a value longer than the encoding");
  }
  return out;
}

}  // namespace

uint64_t DerHeaderSize(uint64_t length) {
  uint64_t octets = 0;
  for (uint64_t rest = length; rest > 0; rest >>= 8) ++octets;
  return length < 0x80 ? 2 : 2 + octets;
}

std::string DerHeader(uint8_t tag, uint64_t length) {
  std::string out(1, static_cast<char>(tag));
  if (length < 0x80) {
    out += static_cast<char>(length);
    return out;
  }
  std::array<char, 8> bytes{};
  size_t octets = 0;
  for (uint64_t rest = length; rest > 0; rest >>= 8) bytes[octets++] = static_cast<char>(rest & 0xFF);
  out += static_cast<char>(0x80 | octets);
  while (octets > 0) out += bytes[--octets];
  return out;
}

base::Result<DerFraming> DerFraming::Parse(std::string_view der, size_t mac_length) {
  // The identifier of the value to descend into at each level, found as the
  // first of its kind among the level's fields: the [0] of the ContentInfo,
  // the (Auth)EnvelopedData in it, the EncryptedContentInfo after the
  // version, originator and recipients (INTEGER, [0], SET), and the content.
  constexpr std::array<uint8_t, 4> kPath = {kContext0Constructed, kSequence, kSequence,
                                            kContext0Primitive};
  DerFraming framing;
  framing.mac_length_ = mac_length;
  base::Result<tlv> outer = readTlv(der);
  if (!outer.ok()) return outer.error().Wrap("not an enveloped ContentInfo");
  if (outer->tag != kSequence || outer->size() != der.size()) {
    return base::Status::Error("not an enveloped ContentInfo: not one SEQUENCE");
  }
  uint8_t tag = outer->tag;
  std::string_view content = der.substr(outer->header, outer->length);
  for (uint8_t want : kPath) {
    size_t at = 0;
    base::Result<tlv> field = base::Status::Error("");
    for (;;) {
      if (at >= content.size()) {
        return base::Status::Error(
            fmt::format("not an enveloped ContentInfo: no value tagged {:02x} inside one tagged "
                        "{:02x}",
                        want, tag));
      }
      field = readTlv(content.substr(at));
      if (!field.ok()) return field.error().Wrap("not an enveloped ContentInfo");
      if (field->tag == want) break;
      at += field->size();
    }
    level l;
    l.tag = tag;
    l.before = std::string(content.substr(0, at));
    l.after = std::string(content.substr(at + field->size()));
    framing.levels_.push_back(std::move(l));
    tag = field->tag;
    content = content.substr(at + field->header, field->length);
  }
  if (!content.empty()) {
    return base::Status::Error("not an enveloped ContentInfo made without content");
  }
  if (mac_length > 0) {
    // RFC 5083 section 2.1: AuthEnvelopedData ends with "mac MessageAuthenticationCode"
    // (an OCTET STRING), then the optional [2] unauthAttrs, which are not made.
    std::string& after = framing.levels_[kEnvelopedDataLevel].after;
    if (after != std::string_view("\x04\x00", 2)) {
      return base::Status::Error("not an AuthEnvelopedData with an empty mac last");
    }
    after.clear();
  }
  return framing;
}

std::vector<uint64_t> DerFraming::bodies(uint64_t content) const {
  // Each level's content is its own fields around everything inside it.
  std::vector<uint64_t> body(levels_.size());
  uint64_t inner = DerHeaderSize(content) + content;
  for (size_t i = levels_.size(); i-- > 0;) {
    body[i] = levels_[i].before.size() + inner + levels_[i].after.size();
    if (i == kEnvelopedDataLevel && mac_length_ > 0) {
      body[i] += DerHeaderSize(mac_length_) + mac_length_;
    }
    inner = DerHeaderSize(body[i]) + body[i];
  }
  return body;
}

uint64_t DerFraming::Size(uint64_t content) const {
  const uint64_t outer = bodies(content).front();
  return DerHeaderSize(outer) + outer;
}

std::string DerFraming::Prefix(uint64_t content) const {
  const std::vector<uint64_t> body = bodies(content);
  std::string out;
  for (size_t i = 0; i < levels_.size(); ++i) {
    out += DerHeader(levels_[i].tag, body[i]);
    out += levels_[i].before;
  }
  out += DerHeader(kContext0Primitive, content);
  return out;
}

std::string DerFraming::Suffix(std::string_view mac) const {
  std::string out;
  for (size_t i = levels_.size(); i-- > 0;) {
    if (i == kEnvelopedDataLevel && mac_length_ > 0) {
      out += DerHeader(kOctetString, mac.size());
      out += mac;
    }
    out += levels_[i].after;
  }
  return out;
}

}  // namespace larkpost::smime
