// Encrypting a message as it is written: CMS for the keys, the cipher and
// the DER around the content of our own.
#include "smime/envelope_writer.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <openssl/cms.h>
#include <openssl/err.h>

namespace larkpost::smime {
namespace {

constexpr size_t kBlockSize = 16;  // AES
// Plaintext encrypted per cipher call, so that memory stays bounded whatever
// a Write hands over.
constexpr size_t kSlice = 64 * 1024;

// NIST SP 800-38D section 5.2.1.1, which AES-GCM in CMS follows: one
// invocation encrypts at most 2^39 - 256 bits, 2^36 - 32 bytes.
constexpr uint64_t kMaxGcmContent = (uint64_t{1} << 36) - 32;

base::Status failed(std::string_view step) {
  return OpenSslError(fmt::format("Could not encrypt the message: {}", step));
}

const EVP_CIPHER* cipherOf(Cipher cipher) {
  return cipher == Cipher::kAes256Gcm ? EVP_aes_256_gcm() : EVP_aes_256_cbc();
}

}  // namespace

uint64_t EncryptedContentSize(Cipher cipher, uint64_t content) {
  if (cipher == Cipher::kAes256Gcm) return content;
  return (content / kBlockSize + 1) * kBlockSize;
}

uint64_t EnvelopeSize(const DerFraming& framing, Cipher cipher, uint64_t content) {
  return framing.Size(EncryptedContentSize(cipher, content));
}

base::Result<std::unique_ptr<envelopeWriter>> envelopeWriter::New(STACK_OF(X509) * recipients,
                                                                  Cipher cipher) {
  ERR_clear_error();
  auto w = std::make_unique<envelopeWriter>();
  w->cipher_ = cipher;
  // Without certificates and with CMS_PARTIAL, CMS_encrypt only makes the
  // (Auth)EnvelopedData for the cipher; the recipients follow one by one.
  w->cms_.reset(CMS_encrypt(nullptr, nullptr, cipherOf(cipher), CMS_BINARY | CMS_PARTIAL));
  if (!w->cms_) return failed("creating the enveloped data");
  for (int i = 0; i < sk_X509_num(recipients); ++i) {
    X509* cert = sk_X509_value(recipients, i);
    CMS_RecipientInfo* ri = CMS_add1_recipient_cert(w->cms_.get(), cert, 0);
    if (ri == nullptr) return failed("adding a recipient");
    if (CMS_RecipientInfo_type(ri) == CMS_RECIPINFO_AGREE) {
      // RFC 5753 section 8: implementations of ephemeral-static ECDH "MUST
      // support the dhSinglePass-stdDH-sha256kdf-scheme"; OpenSSL's default
      // would be the SHA-1 one, which readers need not support.
      EVP_PKEY_CTX* pctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
      if (pctx == nullptr || EVP_PKEY_CTX_set_ecdh_kdf_md(pctx, EVP_sha256()) <= 0) {
        return failed("choosing the key derivation");
      }
    }
  }
  // Makes the content key and IV, encrypts the key to each recipient and
  // initialises the cipher, which it returns as a BIO over a memory BIO.
  w->chain_.reset(CMS_dataInit(w->cms_.get(), nullptr));
  if (!w->chain_) return failed("encrypting the content key");
  BIO* cipher_bio = BIO_find_type(w->chain_.get(), BIO_TYPE_CIPHER);
  if (cipher_bio == nullptr || BIO_get_cipher_ctx(cipher_bio, &w->ctx_) <= 0 || w->ctx_ == nullptr) {
    return failed("finding the cipher");
  }
  if (cipher == Cipher::kAes256Gcm) {
    const int tag = EVP_CIPHER_CTX_get_tag_length(w->ctx_);
    if (tag <= 0) return failed("reading the tag length");
    w->mac_length_ = static_cast<size_t>(tag);
  } else if (CMS_dataFinal(w->cms_.get(), w->chain_.get()) != 1) {
    // For EnvelopedData this only settles the version from the recipients;
    // the cipher itself is finished in Finish. AuthEnvelopedData's final
    // step reads the tag, so it has none here.
    return failed("completing the enveloped data");
  }
  // Everything but the encrypted content (empty so far) and the mac is now
  // fixed: its DER gives the framing.
  unsigned char* der = nullptr;
  const int der_size = i2d_CMS_ContentInfo(w->cms_.get(), &der);
  if (der_size <= 0) return failed("encoding the enveloped data");
  base::Result<DerFraming> framing = DerFraming::Parse(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(der_size)),
      w->mac_length_);
  OPENSSL_free(der);
  if (!framing.ok()) return framing.error().Wrap("Could not encrypt the message");
  w->framing_ = std::move(*framing);
  w->buffer_ = std::make_unique_for_overwrite<unsigned char[]>(kSlice + kBlockSize);
  return w;
}

base::Status envelopeWriter::Begin(base::Writer& out, uint64_t content) {
  if (cipher_ == Cipher::kAes256Gcm && content > kMaxGcmContent) {
    return base::Status::Error(fmt::format(
        "Could not encrypt the message: {} bytes are more than AES-GCM takes under one key",
        content));
  }
  out_ = &out;
  expected_ = content;
  return out.Write(framing_.Prefix(EncryptedContentSize(cipher_, content)));
}

base::Status envelopeWriter::Write(std::string_view data) {
  if (data.size() > expected_ - taken_) {
    return base::Status::Error(fmt::format(
        "Could not encrypt the message: it is longer than the {} bytes announced", expected_));
  }
  taken_ += data.size();
  while (!data.empty()) {
    const size_t slice = std::min(data.size(), kSlice);
    int produced = 0;
    if (EVP_EncryptUpdate(ctx_, buffer_.get(), &produced,
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(slice)) != 1) {
      return failed("encrypting");
    }
    data.remove_prefix(slice);
    if (produced == 0) continue;
    produced_ += static_cast<uint64_t>(produced);
    base::Status st = out_->Write(
        std::string_view(reinterpret_cast<const char*>(buffer_.get()), static_cast<size_t>(produced)));
    if (!st.ok()) return st;
  }
  return base::Status::OK();
}

base::Status envelopeWriter::Finish() {
  if (taken_ != expected_) {
    return base::Status::Error(fmt::format(
        "Could not encrypt the message: it ended after {} of the {} bytes announced", taken_,
        expected_));
  }
  int produced = 0;
  if (EVP_EncryptFinal_ex(ctx_, buffer_.get(), &produced) != 1) return failed("finishing");
  produced_ += static_cast<uint64_t>(produced);
  if (produced_ != EncryptedContentSize(cipher_, expected_)) {
    return base::Status::Error(fmt::format(
        "Could not encrypt the message: the cipher gave {} bytes where {} were announced",
        produced_, EncryptedContentSize(cipher_, expected_)));
  }
  std::string tail(reinterpret_cast<const char*>(buffer_.get()), static_cast<size_t>(produced));
  std::string mac(mac_length_, '\0');
  if (mac_length_ > 0 &&
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(mac_length_), mac.data()) != 1) {
    return failed("reading the tag");
  }
  tail += framing_.Suffix(mac);
  return out_->Write(tail);
}

}  // namespace larkpost::smime
