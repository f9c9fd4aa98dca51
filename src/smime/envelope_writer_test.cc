// Enveloped data written around the cipher: the DER length for every content
// length, read back by OpenSSL's own CMS parser as each recipient; the
// framing's headers; a content of another length than announced.
#include "smime/envelope_writer.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>
#include <vector>

#include "smime/der_framing.h"
#include "testing/smime_certs.h"
#include "testing/writers.h"

namespace larkpost::smime {
namespace {

using testing::SmimeCerts;
using testing::SmimeId;

// Reads the PEM certificate the test fixture keeps for `id`; the caller owns the result.
X509Ptr readCert(SmimeId id) {
  FILE* f = std::fopen(SmimeCerts::Get().cert_file(id).c_str(), "r");
  X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

// Reads the PEM private key that pairs with the certificate of the same `id`.
EvpPkeyPtr readKey(SmimeId id) {
  FILE* f = std::fopen(SmimeCerts::Get().key_file(id).c_str(), "r");
  EvpPkeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return key;
}

X509StackPtr stackOf(std::initializer_list<SmimeId> ids) {
  X509StackPtr stack(sk_X509_new_null());
  // release() hands each certificate to the stack, whose deleter frees them all with
  // sk_X509_pop_free.
  for (SmimeId id : ids) sk_X509_push(stack.get(), readCert(id).release());
  return stack;
}

// The content as `id` decrypts `der`, with OpenSSL's parser.
std::string decryptAs(const std::string& der, SmimeId id) {
  BioPtr in(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
  // OpenSSL parses the writer's output itself, so a framing mistake shows up here rather than in
  // the writer.
  CmsPtr cms(d2i_CMS_bio(in.get(), nullptr));
  // Each failing stage returns its own marker text, so a failing EXPECT_EQ shows whether parsing
  // or decryption broke.
  if (!cms) return "<does not parse>";
  X509Ptr cert = readCert(id);
  EvpPkeyPtr key = readKey(id);
  BioPtr out(BIO_new(BIO_s_mem()));
  if (CMS_decrypt(cms.get(), key.get(), cert.get(), nullptr, out.get(), CMS_BINARY) != 1) {
    return "<does not decrypt>";
  }
  char* data = nullptr;
  // The pointer refers to memory owned by `out`, so the bytes are copied before `out` is freed.
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

TEST(DerHeader, UsesTheShortestLength) {
  const struct {
    uint64_t length;
    std::string want;
  } cases[] = {
      {0, std::string("\x04\x00", 2)},
      {127, "\x04\x7f"},
      {128, "\x04\x81\x80"},
      {255, "\x04\x81\xff"},
      {256, std::string("\x04\x82\x01\x00", 4)},
      {65536, std::string("\x04\x83\x01\x00\x00", 5)},
      {uint64_t{1} << 32, std::string("\x04\x85\x01\x00\x00\x00\x00", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // DerHeaderSize has to agree with the size of the header actually built, because DerFraming
    // sizes its prefix from it.
    EXPECT_EQ(DerHeader(0x04, c.length), c.want);
    EXPECT_EQ(DerHeaderSize(c.length), c.want.size());
  }
}

// Every content length gives exactly the announced DER, which each recipient
// alone decrypts to the content, whatever the cipher and the kind of key; the
// lengths cross the points where a length takes another octet.
TEST(EnvelopeWriter, WritesTheAnnouncedLengthThatEachRecipientDecrypts) {
  // Chosen so that the CBC ciphertext crosses header thresholds: 111 bytes pad to (111/16+1)*16 =
  // 112, but 112 bytes pad to 128, the first length the DerHeader cases encode with a longer
  // header. 65519 and 65520 do the same around 65536.
  const std::vector<size_t> lengths = {0,   1,    15,    16,    17,    100,   111,  112,
                                       127, 128,  200,   239,   240,   255,   256,  4096,
                                       65519, 65520, 65535, 65536, 70000};
  const struct {
    const char* name;
    std::vector<SmimeId> recipients;
  } sets[] = {
      {"RSA", {SmimeId::kAliceRsa}},
      {"EC", {SmimeId::kBobEc}},
      {"RSA and EC", {SmimeId::kAliceRsa, SmimeId::kBobEc}},
  };
  std::string content;
  // Fills 70000 varying bytes, enough for the longest length, so each decryption is compared
  // against distinct data.
  for (size_t i = 0; content.size() < 70000; ++i) content += static_cast<char>(i * 7 + i / 251);
  // GCM exercises the mac suffix and a ciphertext exactly as long as the plaintext; CBC exercises
  // the padded final block.
  for (Cipher cipher : {Cipher::kAes256Cbc, Cipher::kAes256Gcm}) {
    for (const auto& set : sets) {
      X509StackPtr stack(sk_X509_new_null());
      for (SmimeId id : set.recipients) sk_X509_push(stack.get(), readCert(id).release());
      for (size_t length : lengths) {
        SCOPED_TRACE(::testing::Message() << set.name << (cipher == Cipher::kAes256Gcm ? " GCM " : " CBC ")
                                        << length);
        // A fresh writer for each length, because a writer goes through Begin, Write and Finish
        // only once.
        auto writer = envelopeWriter::New(stack.get(), cipher);
        ASSERT_TRUE(writer.ok()) << writer.error().message();
        testing::StringWriter sink;
        ASSERT_TRUE((*writer)->Begin(sink, length).ok());
        // Odd pieces: the cipher's blocks never line up with the writes.
        for (size_t at = 0; at < length;) {
          // Piece sizes grow with the offset: at 0, 1, 3 and 7 the pieces are 1, 2, 4 and 8 bytes.
          // They never exceed 4099, which is below the writer's 64 KiB slice.
          const size_t piece = std::min<size_t>(length - at, 1 + at % 4099);
          ASSERT_TRUE((*writer)->Write(std::string_view(content).substr(at, piece)).ok());
          at += piece;
        }
        ASSERT_TRUE((*writer)->Finish().ok());
        // Checks that the bytes actually written equal the size announced before any content was
        // known.
        EXPECT_EQ(sink.data.size(), (*writer)->Size(length));
        for (SmimeId id : set.recipients) {
          // Each recipient decrypts on its own, with only its own certificate and key.
          EXPECT_EQ(decryptAs(sink.data, id), content.substr(0, length));
        }
      }
    }
  }
}

TEST(EnvelopeWriter, RefusesContentOfAnotherLengthThanAnnounced) {
  X509StackPtr stack = stackOf({SmimeId::kAliceRsa});
  {
    auto writer = envelopeWriter::New(stack.get(), Cipher::kAes256Cbc);
    ASSERT_TRUE(writer.ok());
    testing::StringWriter sink;
    ASSERT_TRUE((*writer)->Begin(sink, 10).ok());
    ASSERT_TRUE((*writer)->Write("0123456789").ok());
    // Ten bytes were announced and ten taken, so even a single extra byte fails the check in
    // Write.
    base::Status more = (*writer)->Write("a");
    EXPECT_EQ(more.message(),
              "Could not encrypt the message: it is longer than the 10 bytes announced");
  }
  {
    auto writer = envelopeWriter::New(stack.get(), Cipher::kAes256Gcm);
    ASSERT_TRUE(writer.ok());
    testing::StringWriter sink;
    ASSERT_TRUE((*writer)->Begin(sink, 10).ok());
    ASSERT_TRUE((*writer)->Write("01234").ok());
    // Finish notices the shortfall before the cipher is finalised, so no suffix is written.
    EXPECT_EQ((*writer)->Finish().message(),
              "Could not encrypt the message: it ended after 5 of the 10 bytes announced");
  }
}

TEST(DerFraming, RefusesWhatIsNoEnvelopeWithoutContent) {
  const struct {
    const char* name;
    std::string der;
  } cases[] = {
      {"empty", ""},
      {"not a sequence", std::string("\x04\x00", 2)},
      {"cut short", "\x30\x05\x06\x01"},
      {"no [0] inside", std::string("\x30\x03\x06\x01\x00", 5)},
      {"indefinite length", std::string("\x30\x80\x00\x00", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A mac length of 0 parses the input as EnvelopedData; each case must fail with the same
    // message prefix.
    base::Result<DerFraming> framing = DerFraming::Parse(c.der, 0);
    ASSERT_FALSE(framing.ok());
    EXPECT_TRUE(framing.error().message().starts_with("not an enveloped ContentInfo"))
        << framing.error().message();
  }
}

}  // namespace
}  // namespace larkpost::smime
