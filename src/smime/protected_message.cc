// Signing and encrypting a composed message on its way to the sink.
#include "smime/protected_message.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "mime/base64_lines.h"
#include "mime/header_fields.h"

namespace larkpost::smime {
namespace {

// The header fields of an encrypted message's body, up to the empty line.
// RFC 8551 section 3.2.2 names the smime-type of AuthEnvelopedData
// "authEnveloped-data"; a reader that knows only enveloped-data would not
// open it anyway.
std::string envelopedHead(Cipher cipher) {
  const std::string pieces[] = {
      "application/pkcs7-mime",
      cipher == Cipher::kAes256Gcm ? "smime-type=authEnveloped-data" : "smime-type=enveloped-data",
      "name=\"smime.p7m\""};
  return mime::contentTypeField(pieces) +
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"smime.p7m\"\r\n"
         "\r\n";
}

// After the base64 lines, which end without a line break.
constexpr std::string_view kEnvelopedTail = "\r\n";

// What follows the header fields for `inner` bytes of content.
uint64_t wrappedSize(const Protection& p, const DerFraming& framing, uint64_t inner) {
  const uint64_t content = p.signs() ? SignedSize(p.signature_max(), inner) : inner;
  if (!p.encrypts()) return content;
  return envelopedHead(p.cipher()).size() +
         mime::Base64LinesSize(EnvelopeSize(framing, p.cipher(), content)) + kEnvelopedTail.size();
}

// Base64 lines into a sink, as a Writer.
class base64Writer final : public base::Writer {
 public:
  explicit base64Writer(base::Writer& sink) : encoder_(sink) {}
  base::Status Write(std::string_view data) override { return encoder_.Write(data); }
  base::Status Close() { return encoder_.Close(); }

 private:
  mime::Base64LineWriter encoder_;
};

// Passes the first `outside` bytes to `sink` unchanged, then calls `begin`
// once, which returns the writer that takes everything after. Keeps the
// first failure: the composition passes over failed writes of its header
// lines, and once one failed nothing more may go out.
class splitWriter final : public base::Writer {
 public:
  splitWriter(base::Writer& sink, uint64_t outside, std::function<base::Result<base::Writer*>()> begin)
      : sink_(sink), outside_(outside), begin_(std::move(begin)) {}

  base::Status Write(std::string_view data) override {
    if (!status_.ok()) return status_;
    if (passed_ < outside_) {
      const size_t head = static_cast<size_t>(std::min<uint64_t>(data.size(), outside_ - passed_));
      status_ = sink_.Write(data.substr(0, head));
      passed_ += head;
      data.remove_prefix(head);
      if (!status_.ok()) return status_;
    }
    if (passed_ < outside_ || data.empty()) return status_;
    if (inner_ == nullptr) {
      base::Result<base::Writer*> inner = begin_();
      if (!inner.ok()) return status_ = inner.error();
      inner_ = *inner;
    }
    status_ = inner_->Write(data);
    forwarded_ += data.size();
    return status_;
  }

  const base::Status& status() const { return status_; }
  uint64_t forwarded() const { return forwarded_; }

 private:
  base::Writer& sink_;
  const uint64_t outside_;
  std::function<base::Result<base::Writer*>()> begin_;
  base::Writer* inner_ = nullptr;
  base::Status status_;
  uint64_t passed_ = 0;
  uint64_t forwarded_ = 0;
};

}  // namespace

uint64_t ProtectedSize(const Protection& protection, uint64_t header_fields, uint64_t composed) {
  return header_fields + wrappedSize(protection, protection.framing(), composed - header_fields);
}

base::Result<ProtectedMessage> ProtectMessage(std::shared_ptr<const Protection> protection,
                                              mime::PreparedMessage message,
                                              const mime::MessageSources& sources) {
  ProtectedMessage out(std::move(message));
  if (protection->signs()) {
    base::Result<std::string> boundary = mime::randomBoundary(sources);
    if (!boundary.ok()) return boundary.error();
    base::Result<std::unique_ptr<signingWriter>> signer =
        signingWriter::New(*protection, std::move(*boundary));
    if (!signer.ok()) return signer.error();
    out.signer_ = std::move(*signer);
  }
  const DerFraming* framing = &protection->framing();
  if (protection->encrypts()) {
    base::Result<std::unique_ptr<envelopeWriter>> envelope =
        envelopeWriter::New(protection->recipients(), protection->cipher());
    if (!envelope.ok()) return envelope.error();
    out.envelope_ = std::move(*envelope);
    framing = &out.envelope_->framing();
  }
  out.size_ = out.message_.header_fields_size() + wrappedSize(*protection, *framing, out.innerSize());
  out.protection_ = std::move(protection);
  return out;
}

base::Status ProtectedMessage::WriteTo(base::Writer& sink, log::Logger* log) {
  base64Writer lines(sink);
  const uint64_t inner = innerSize();
  // At the end of the header fields: the fields of the protected body, and
  // the stages the content goes through, innermost last.
  auto begin = [&]() -> base::Result<base::Writer*> {
    base::Writer* next = &sink;
    if (envelope_) {
      if (base::Status st = sink.Write(envelopedHead(protection_->cipher())); !st.ok()) return st;
      const uint64_t content = signer_ ? SignedSize(protection_->signature_max(), inner) : inner;
      if (base::Status st = envelope_->Begin(lines, content); !st.ok()) return st;
      next = envelope_.get();
    }
    if (signer_) {
      if (base::Status st = signer_->Begin(*next); !st.ok()) return st;
      next = signer_.get();
    }
    return next;
  };
  splitWriter split(sink, message_.header_fields_size(), begin);
  if (base::Status st = message_.WriteTo(split, log); !st.ok()) return st;
  if (!split.status().ok()) return split.status();
  if (split.forwarded() != inner) {
    // PreparedMessage never writes another length; were it to, the sizes
    // declared in the signature's frame and the DER would be wrong.
    return base::Status::Error(fmt::format(
        "Could not protect the message: its content took {} bytes, not the {} measured",
        split.forwarded(), inner));
  }
  if (signer_) {
    if (base::Status st = signer_->Finish(); !st.ok()) return st;
  }
  if (envelope_) {
    if (base::Status st = envelope_->Finish(); !st.ok()) return st;
    if (base::Status st = lines.Close(); !st.ok()) return st;
    return sink.Write(kEnvelopedTail);
  }
  return base::Status::OK();
}

}  // namespace larkpost::smime
