// The configuration file's keys: what each known key fills, the rule its
// text follows, and the words load errors use for kinds of values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/status.h"
#include "config/config.h"

namespace larkpost::config {

enum class Section { kTop, kSmtp, kOAuth2, kMail, kSmime, kFiles };

struct TopLevel {};  // the document itself
struct Ignored {};   // the value of an unknown key

// A whole number from 0 to `max`, written without sign, fraction or
// exponent, stored in a field of its own width.
struct WholeNumber {
  std::variant<uint16_t*, uint32_t*, uint64_t*> field;
  uint64_t max;

  void Store(uint64_t value) const {
    std::visit([value](auto* f) { *f = static_cast<std::remove_pointer_t<decltype(f)>>(value); },
               field);
  }
};

// A text that must pass `check` unless it is empty (the default). A failed
// check's text says what is wrong; `expected` says what would be right.
struct CheckedText {
  std::string* field;
  base::Status (*check)(std::string_view);
  std::string_view expected;
};

// What one value fills.
using Target = std::variant<Ignored, TopLevel, Section, std::string*, bool*, WholeNumber,
                            CheckedText, std::vector<std::string>*>;

// What a text, or each text of a list, may not hold.
enum class TextRule {
  kAny,
  // No CR, LF or NUL: the text goes into a header line or a command line,
  // where a line break would add lines of its own.
  kOneLine,
  // No NUL: the text is a path or a name for the system, which would end it
  // at the NUL and act on another file.
  kNoNul,
  // One mailbox (an address, with or without a display name), which goes
  // into the envelope and a header; what kOneLine forbids, it forbids too.
  kMailbox,
};

struct KnownKey {
  std::string_view name;
  Target (*field)(appConfig&);
  TextRule rule = TextRule::kAny;  // for a text or a list of texts
};

/// The known keys of a section (the document itself for kTop).
std::span<const KnownKey> KeysOf(Section section);

/// Records in `config` that `section` was given, for a section whose mere
/// presence means something (smtp.oauth2 turns token login on, mail.smime
/// protection).
void SectionGiven(Section section, appConfig& config);

/// What `target` takes, for "expected ..." in an error: "a string", "true or
/// false", "a whole number from 0 to 65535", ...
std::string Expected(const Target& target);

/// What a number that does not fit `target` is, in words that give nothing
/// of its digits away (a value in the wrong key may be a password pasted
/// there): "a number", "a number with a minus sign", "a number above 65535".
std::string NumberKind(const Target& target, std::string_view written);

/// What `text` holds that `rule` forbids, as the end of an error message
/// ("contains a line break", "contains a NUL byte", "is not one address",
/// "has a domain that is not a valid domain name (cause)"), or nothing.
std::optional<std::string> Forbidden(std::string_view text, TextRule rule);

}  // namespace larkpost::config
