// Parsing one mailbox as written, and the IDNA conversion of its domain
// through libidn2.

#include "mime/address.h"

#include <idn2.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"

namespace larkpost::mime {
namespace {

constexpr std::string_view kNotOneAddress = "is not one address";
constexpr std::string_view kBlanks = " \t";

// RFC 1035 section 2.3.4, as measured on the wire by RFC 5321 section
// 4.5.3.1.2.
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxDomain = 253;

base::Status NotOneAddress() { return base::Status::Error(std::string(kNotOneAddress)); }

base::Status BadDomain(std::string_view cause) {
  return base::Status::Error(
      fmt::format("has a domain that is not a valid domain name ({})", cause));
}

// RFC 5322 atext, widened by RFC 6532 section 3.2 to every non-ASCII UTF-8
// byte (the whole text is checked to be UTF-8 first).
bool IsAtext(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x80) return true;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Valid UTF-8 with no control character other than the tab.
bool IsCleanUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if ((lead < 0x20 && lead != '\t') || lead == 0x7F) return false;
      ++i;
      continue;
    }
    const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead < 0xC2 || lead > 0xF4 || i + len > text.size()) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    // Overlong forms, surrogates and code points above U+10FFFF.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
      return false;
    }
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::string_view Trim(std::string_view text) { return base::Trim(text, kBlanks); }

bool IsDotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  if (text.find("..") != std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || IsAtext(c); });
}

// Reads the quoted-string that starts at text[*pos] (a '"') and returns its
// content with the backslashes of quoted-pairs removed; *pos moves past the
// closing quote. Nothing when it is not closed.
std::optional<std::string> ReadQuoted(std::string_view text, size_t* pos) {
  std::string content;
  for (size_t i = *pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (++i == text.size()) return std::nullopt;
      content += text[i];
    } else if (text[i] == '"') {
      *pos = i + 1;
      return content;
    } else {
      content += text[i];
    }
  }
  return std::nullopt;
}

// The position of the first `c` outside quoted-strings from `from` on: npos
// when there is none; nothing when a quoted-string is left open.
std::optional<size_t> FindOutsideQuotes(std::string_view text, char c, size_t from = 0) {
  size_t i = from;
  while (i < text.size()) {
    if (text[i] == c) return i;
    if (text[i] == '"') {
      if (!ReadQuoted(text, &i)) return std::nullopt;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// A display name (RFC 5322 phrase, with the obsolete periods people write
// after initials): atoms, quoted-strings and periods. Blanks between them
// become one blank.
base::Result<std::string> ParsePhrase(std::string_view text) {
  std::string name;
  bool blank = false;
  for (size_t i = 0; i < text.size();) {
    if (kBlanks.find(text[i]) != std::string_view::npos) {
      blank = true;
      ++i;
      continue;
    }
    if (blank && !name.empty()) name += ' ';
    blank = false;
    if (text[i] == '"') {
      std::optional<std::string> quoted = ReadQuoted(text, &i);
      if (!quoted) return NotOneAddress();
      name += *quoted;
    } else if (IsAtext(text[i]) || text[i] == '.') {
      for (; i < text.size() && (IsAtext(text[i]) || text[i] == '.'); ++i) name += text[i];
    } else {
      return NotOneAddress();
    }
  }
  return name;
}

// A domain of host-name labels (letters, digits, hyphens; underscores as
// some internal names have them), converted to A-labels when not ASCII.
base::Result<std::string> CheckedDomain(std::string_view domain) {
  std::string ascii(domain);
  if (!IsAscii(domain)) {
    // UTS #46 non-transitional processing, as browsers and registries do:
    // "ß" stays "ß" (xn--...), where the transitional form would make it "ss".
    char* converted = nullptr;
    const int rc = idn2_to_ascii_8z(ascii.c_str(), &converted,
                                    IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL |
                                        IDN2_USE_STD3_ASCII_RULES);
    std::unique_ptr<char, decltype(&idn2_free)> owned(converted, &idn2_free);
    if (rc != IDN2_OK) return BadDomain(idn2_strerror(rc));
    ascii = owned.get();
  }
  if (ascii.size() > kMaxDomain) return BadDomain("longer than 253 characters");
  for (size_t start = 0;;) {
    const size_t dot = ascii.find('.', start);
    const std::string_view label =
        std::string_view(ascii).substr(start, dot == std::string::npos ? dot : dot - start);
    if (label.empty()) return BadDomain("an empty label");
    if (label.size() > kMaxLabel) return BadDomain("a label longer than 63 characters");
    if (label.front() == '-' || label.back() == '-') {
      return BadDomain("a label that begins or ends with a hyphen");
    }
    for (char c : label) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_')) {
        return BadDomain("a character that host names do not have");
      }
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return ascii;
}

// The bare address `text`, already trimmed: a local part, then "@" and a domain
// unless it is a bare local part.
base::Result<Mailbox> ParseBareAddress(std::string_view text) {
  Mailbox box;
  size_t i = 0;
  if (!text.empty() && text.front() == '"') {
    std::optional<std::string> quoted = ReadQuoted(text, &i);
    if (!quoted) return NotOneAddress();
    box.local_part = std::move(*quoted);
    // RFC 5321 section 4.1.2: a tab has no place in an SMTP quoted-string.
    if (box.local_part.find('\t') != std::string::npos) return NotOneAddress();
  } else {
    i = std::min(text.find('@'), text.size());
    box.local_part = text.substr(0, i);
    if (!IsDotAtom(box.local_part)) return NotOneAddress();
  }
  if (i == text.size()) {
    if (box.local_part.empty()) return NotOneAddress();
    return box;
  }
  if (text[i] != '@') return NotOneAddress();
  const std::string_view domain = text.substr(i + 1);
  if (domain.empty()) return NotOneAddress();
  if (domain.front() == '[') {
    // An address literal (RFC 5321 section 4.1.3), taken as written.
    const std::string_view inner = domain.substr(1, domain.size() - 2);
    const bool closed = domain.size() >= 2 && domain.back() == ']';
    if (!closed || inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) {
          return c > ' ' && c <= '~' && c != '[' && c != ']' && c != '\\';
        })) {
      return NotOneAddress();
    }
    box.domain = domain;
    return box;
  }
  // Anything but atext and periods (a blank, a comma, a second '@', an
  // angle bracket) means more than one address, or none.
  if (!std::all_of(domain.begin(), domain.end(), [](char c) { return c == '.' || IsAtext(c); })) {
    return NotOneAddress();
  }
  base::Result<std::string> ascii = CheckedDomain(domain);
  if (!ascii.ok()) return ascii.error();
  box.domain = std::move(*ascii);
  return box;
}

}  // namespace

std::string QuotedString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool IsAtomPhrase(std::string_view name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  if (name.find("  ") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c == ' ' || IsAtext(c); });
}

std::string Mailbox::address() const {
  std::string out = IsDotAtom(local_part) ? local_part : QuotedString(local_part);
  if (!domain.empty()) {
    out += '@';
    out += domain;
  }
  return out;
}

bool Mailbox::needsSmtpUtf8() const { return !IsAscii(local_part); }

base::Result<Mailbox> ParseMailbox(std::string_view text) {
  if (!IsCleanUtf8(text)) return NotOneAddress();
  const std::optional<size_t> open = FindOutsideQuotes(text, '<');
  if (!open) return NotOneAddress();
  if (*open == std::string_view::npos) return ParseBareAddress(Trim(text));
  const std::optional<size_t> close = FindOutsideQuotes(text, '>', *open + 1);
  if (!close || *close == std::string_view::npos) return NotOneAddress();
  if (!Trim(text.substr(*close + 1)).empty()) return NotOneAddress();
  base::Result<std::string> name = ParsePhrase(text.substr(0, *open));
  if (!name.ok()) return name.error();
  base::Result<Mailbox> box = ParseBareAddress(Trim(text.substr(*open + 1, *close - *open - 1)));
  if (!box.ok()) return box.error();
  box->display_name = std::move(*name);
  return box;
}

}  // namespace larkpost::mime
