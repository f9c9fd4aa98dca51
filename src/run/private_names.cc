// Private names: their forms, and the tokens that tie them to the record.
#include "run/private_names.h"

#include <limits.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

namespace larkpost::run {
namespace {

// Sixteen hex digits print exactly the 64 bits of one value, the width every "{:016x}" below uses.
constexpr size_t kTokenLength = 16;
constexpr std::string_view kHandlingSuffix = ".handling";
constexpr std::string_view kCopySuffix = ".tmp";

// FNV-1a, 64 bits: a digest for telling texts apart, not for secrecy.
uint64_t fnv64(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Only lowercase hex passes, so a name whose token has uppercase digits parses as kOther.
bool isToken(std::string_view text) {
  if (text.size() != kTokenLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool isReservedName(std::string_view name) { return name.starts_with(kReservedPrefix); }

std::string newToken() {
  uint64_t value = 0;
  // A short read or an error, such as an entropy pool not ready under GRND_NONBLOCK, takes the
  // fallback.
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    // Early in a boot the pool may not be ready: the clock and the process
    // still make a value no other run uses.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    value = fnv64(fmt::format("{}-{}-{}", now, ::getpid(), static_cast<const void*>(&value)));
  }
  return fmt::format("{:016x}", value);
}

std::string tokenAfter(std::string_view first, uint64_t offset) {
  uint64_t value = 0;
  for (char c : first) {
    // A character outside 0-9 and a-f counts as digit 0 rather than failing, and digits beyond the
    // sixteenth shift the leading ones out.
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  // Unsigned addition wraps: "ffffffffffffffff" with offset 1 gives "0000000000000000".
  return fmt::format("{:016x}", value + offset);
}

std::string tokenOfText(std::string_view text) { return fmt::format("{:016x}", fnv64(text)); }

std::string handlingName(std::string_view token, std::string_view name) {
  std::string with_name = fmt::format("{}{}-{}", kReservedPrefix, token, name);
  // NAME_MAX bounds a single path component; past it the name is dropped and only the record can
  // tell the file.
  if (with_name.size() <= NAME_MAX) return with_name;
  return fmt::format("{}{}{}", kReservedPrefix, token, kHandlingSuffix);
}

std::string copyName(std::string_view token) {
  return fmt::format("{}{}{}", kReservedPrefix, token, kCopySuffix);
}

privateName parsePrivateName(std::string_view name) {
  privateName parsed;
  // The prefix is not checked here, which is why callers must pass a reserved name.
  name.remove_prefix(kReservedPrefix.size());
  // At least one character must follow the token, so ".larkpost-" plus a bare token stays kOther.
  if (name.size() <= kTokenLength || !isToken(name.substr(0, kTokenLength))) return parsed;
  const std::string_view token = name.substr(0, kTokenLength);
  const std::string_view rest = name.substr(kTokenLength);
  if (rest == kHandlingSuffix) {
    parsed.kind = privateName::Kind::kHandling;
  } else if (rest == kCopySuffix) {
    parsed.kind = privateName::Kind::kCopy;
  } else if (rest.size() > 1 && rest[0] == '-') {
    parsed.kind = privateName::Kind::kHandling;
    parsed.name = std::string(rest.substr(1));
  } else {
    // Any other tail leaves kind kOther with an empty token.
    return parsed;
  }
  parsed.token = std::string(token);
  return parsed;
}

}  // namespace larkpost::run
