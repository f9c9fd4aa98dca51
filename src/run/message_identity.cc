// The Message-ID of a message that handles its files: a digest of what it
// carries.
#include "run/message_identity.h"

// SHA-256 straight from its implementation: the EVP interface would first
// start OpenSSL's provider machinery, which fills its table of every
// algorithm's names and brings some 2 MiB of the library into memory, in
// runs that need nothing else of OpenSSL. The functions are deprecated in
// favour of EVP but stay in OpenSSL 3, and give the same digest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace larkpost::run {
namespace {

class digest {
 public:
  digest() { ok_ = SHA256_Init(&ctx_) == 1; }
  void add(std::string_view text) {
    addNumber(text.size());
    ok_ = ok_ && SHA256_Update(&ctx_, text.data(), text.size()) == 1;
  }
  void addNumber(uint64_t n) {
    std::array<unsigned char, 8> bytes;
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(n >> (8 * i));
    ok_ = ok_ && SHA256_Update(&ctx_, bytes.data(), bytes.size()) == 1;
  }
  // The first 16 bytes in hex; empty when the digest could not be made.
  std::string hex() {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
    if (!ok_ || SHA256_Final(out.data(), &ctx_) != 1) return "";
    std::string text;
    for (size_t i = 0; i < 16; ++i) text += fmt::format("{:02x}", out[i]);
    return text;
  }

 private:
  SHA256_CTX ctx_{};
  bool ok_ = false;
};

}  // namespace

std::string messageIdentity(const smtp::Mail& mail, std::span<const carriedFile> files) {
  digest d;
  d.add(mail.From);
  for (const auto* list : {&mail.To, &mail.Copy, &mail.BlindCopy}) {
    d.addNumber(list->size());
    for (const std::string& address : *list) d.add(address);
  }
  d.add(mail.Subject);
  d.addNumber(files.size());
  for (const carriedFile& file : files) {
    const fileState& st = *file.opened;
    d.add(file.name);
    for (int64_t n : {static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_mtim.tv_nsec),
                      static_cast<int64_t>(st.st_ctim.tv_sec),
                      static_cast<int64_t>(st.st_ctim.tv_nsec)}) {
      d.addNumber(static_cast<uint64_t>(n));
    }
  }
  return d.hex();
}

}  // namespace larkpost::run
