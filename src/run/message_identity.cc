// The Message-ID of a message that handles its files: a digest of what it
// carries.
#include "run/message_identity.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace larkpost::run {
namespace {

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Each field goes in with its length first, so that no two different lists
// of fields feed the digest the same bytes.
class digest {
 public:
  digest() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
  void add(std::string_view text) {
    addNumber(text.size());
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), text.data(), text.size()) == 1;
  }
  void addNumber(uint64_t n) {
    std::array<unsigned char, 8> bytes;
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(n >> (8 * i));
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }
  // The first 16 bytes in hex; empty when the digest could not be made.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len < 16) return "";
    std::string text;
    for (size_t i = 0; i < 16; ++i) text += fmt::format("{:02x}", out[i]);
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx_;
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
    d.add(*file.name);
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
