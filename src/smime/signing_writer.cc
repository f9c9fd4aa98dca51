// Clear signing as the content is written: the multipart/signed frame, the
// digest on the way through, the detached signature at the end.
#include "smime/signing_writer.h"

#include <algorithm>
#include <climits>
#include <vector>

#include <fmt/format.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include "mime/base64_lines.h"
#include "mime/header_fields.h"

namespace larkpost::smime {
namespace {

// The header field and the first delimiter; its leading CR LF is the empty
// line that ends the header section (no preamble).
std::string signedHead(std::string_view boundary) {
  // RFC 8551 section 3.5.3: "protocol" is "application/pkcs7-signature",
  // and "micalg" names the digest, "sha-256" for SHA-256 (section 3.5.3.2).
  const std::string pieces[] = {"multipart/signed", "protocol=\"application/pkcs7-signature\"",
                                "micalg=sha-256", fmt::format("boundary=\"{}\"", boundary)};
  return mime::contentTypeField(pieces) + fmt::format("\r\n--{}\r\n", boundary);
}

std::string signaturePartHead(std::string_view boundary) {
  return fmt::format(
      "\r\n--{}\r\n"
      "Content-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n"
      "\r\n",
      boundary);
}

// The close delimiter and the CR LF that starts the epilogue.
std::string signedTail(std::string_view boundary) { return fmt::format("\r\n--{}--\r\n", boundary); }

// The epilogue: `blanks` blanks on one line. Always a whole line, so the
// message ends with CR LF.
std::string epilogue(uint64_t blanks) { return std::string(blanks, ' ') + "\r\n"; }

base::Status failed(std::string_view step) {
  return OpenSslError(fmt::format("Could not sign the message: {}", step));
}

// A detached signature by `signer` in the making, and the digest BIOs its
// content goes through.
struct pendingSignature {
  CmsPtr cms;
  BioPtr digest;
  CMS_SignerInfo* signer_info = nullptr;  // owned by cms
};

base::Result<pendingSignature> startSignature(X509* signer, EVP_PKEY* key, STACK_OF(X509) * chain) {
  ERR_clear_error();
  pendingSignature out;
  // The content is a canonical MIME entity already (CR LF line ends, 7-bit):
  // CMS_BINARY keeps OpenSSL from translating it.
  constexpr unsigned kFlags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
  out.cms.reset(CMS_sign(nullptr, nullptr, chain, nullptr, kFlags));
  if (!out.cms) return failed("creating the signed data");
  // The capabilities advertised to whoever answers: the ciphers of
  // mail.smime.cipher and their 128-bit forms, not OpenSSL's default list,
  // which names ciphers no one should be sent with any more.
  out.signer_info =
      CMS_add1_signer(out.cms.get(), signer, key, EVP_sha256(), kFlags | CMS_NOSMIMECAP);
  if (out.signer_info == nullptr) return failed("adding the signer");
  STACK_OF(X509_ALGOR)* caps = nullptr;
  bool caps_ok = true;
  for (int nid : {NID_aes_256_gcm, NID_aes_128_gcm, NID_aes_256_cbc, NID_aes_128_cbc}) {
    caps_ok = caps_ok && CMS_add_simple_smimecap(&caps, nid, -1) == 1;
  }
  caps_ok = caps_ok && CMS_add_smimecap(out.signer_info, caps) == 1;
  sk_X509_ALGOR_pop_free(caps, X509_ALGOR_free);
  if (!caps_ok) return failed("adding the capabilities");
  out.digest.reset(CMS_dataInit(out.cms.get(), nullptr));
  if (!out.digest) return failed("starting the digest");
  return out;
}

base::Result<std::string> derOf(CMS_ContentInfo* cms) {
  unsigned char* der = nullptr;
  const int size = i2d_CMS_ContentInfo(cms, &der);
  if (size <= 0) return failed("encoding the signature");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return out;
}

}  // namespace

uint64_t SignedSize(uint64_t signature_max, uint64_t content) {
  const std::string boundary(kBoundaryLength, '0');
  return signedHead(boundary).size() + content + signaturePartHead(boundary).size() +
         mime::Base64LinesSize(signature_max) + signedTail(boundary).size() + epilogue(0).size();
}

base::Result<uint64_t> MaxSignatureSize(X509* signer, EVP_PKEY* key, STACK_OF(X509) * chain) {
  base::Result<pendingSignature> trial = startSignature(signer, key, chain);
  if (!trial.ok()) return trial.error();
  if (CMS_dataFinal(trial->cms.get(), trial->digest.get()) != 1) return failed("signing");
  // Only the signature value's length varies from one signature to the
  // next (the signing time is a UTCTime of fixed length until 2050, RFC
  // 5652 section 11.3: "Dates between 1 January 1950 and 31 December 2049
  // (inclusive) MUST be encoded as UTCTime"): give it the largest length
  // the key allows.
  const int largest = EVP_PKEY_get_size(key);
  ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(trial->signer_info);
  const std::vector<unsigned char> zeros(static_cast<size_t>(std::max(largest, 0)), 0);
  if (largest <= 0 || value == nullptr || ASN1_STRING_set(value, zeros.data(), largest) != 1) {
    return failed("measuring the signature");
  }
  base::Result<std::string> der = derOf(trial->cms.get());
  if (!der.ok()) return der.error();
  return der->size();
}

base::Result<std::unique_ptr<signingWriter>> signingWriter::New(const Protection& protection,
                                                                std::string boundary) {
  if (boundary.size() != kBoundaryLength) {
    return base::Status::Error("Could not sign the message: a boundary of the wrong length");
  }
  base::Result<pendingSignature> pending =
      startSignature(protection.signer(), protection.key(), protection.chain());
  if (!pending.ok()) return pending.error();
  auto w = std::make_unique<signingWriter>();
  w->cms_ = std::move(pending->cms);
  w->digest_ = std::move(pending->digest);
  w->boundary_ = std::move(boundary);
  w->signature_max_ = protection.signature_max();
  return w;
}

base::Status signingWriter::Begin(base::Writer& out) {
  out_ = &out;
  return out.Write(signedHead(boundary_));
}

base::Status signingWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const size_t slice = std::min<size_t>(data.size(), INT_MAX);
    if (BIO_write(digest_.get(), data.data(), static_cast<int>(slice)) != static_cast<int>(slice)) {
      return failed("digesting");
    }
    if (base::Status st = out_->Write(data.substr(0, slice)); !st.ok()) return st;
    data.remove_prefix(slice);
  }
  return base::Status::OK();
}

base::Status signingWriter::Finish() {
  if (CMS_dataFinal(cms_.get(), digest_.get()) != 1) return failed("signing");
  base::Result<std::string> der = derOf(cms_.get());
  if (!der.ok()) return der.error();
  const uint64_t reserved = mime::Base64LinesSize(signature_max_);
  const uint64_t used = mime::Base64LinesSize(der->size());
  if (used > reserved) {
    return base::Status::Error(fmt::format(
        "Could not sign the message: the signature takes {} bytes, more than the {} reserved",
        der->size(), signature_max_));
  }
  std::string tail = signaturePartHead(boundary_);
  tail += mime::EncodeBase64Lines(*der);
  tail += signedTail(boundary_);
  tail += epilogue(reserved - used);
  return out_->Write(tail);
}

}  // namespace larkpost::smime
