/*
 * Maps each configuration key, section by section, to the place in appConfig where its value goes,
 * and to the rule its value must meet. Each KnownKey pairs a key name with a lambda that turns an
 * appConfig into a Target, plus an optional TextRule. A Section target leads to another table, and
 * KeysOf picks the table for a section. SectionGiven switches OAuth2 or S/MIME on once their
 * section appears. Expected, NumberKind and Forbidden build the wording of errors: what a key
 * wants, why a number was refused, and why text breaks its rule.
 */
#include "config/config_keys.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "mime/address.h"
#include "smtp/helo_name.h"

namespace larkpost::config {
namespace {

// A message larger than a tebibyte is no mail any server takes.
constexpr uint64_t kMaxMessageSize = uint64_t{1} << 40;

// A year: a file left unsent for longer is not being written any more.
constexpr uint32_t kMaxMinAge = 366 * 24 * 3600;

// The token endpoint is reached over TLS only: the request carries the
// client secret or the refresh token.
base::Status CheckTokenURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size() ||
      !base::EqualIgnoringAsciiCase(url.substr(0, kScheme.size()), kScheme)) {
    return base::Status::Error("is not an https URL");
  }
  // Bytes are read as unsigned, so UTF-8 bytes above 0x7f pass. Space, the controls up to 0x1f and
  // DEL (0x7f) are refused anywhere in the URL.
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return base::Status::Error("holds a blank or a control character");
  }
  return base::Status::OK();
}

// Case is ignored, so "xoauth2" and "OAuthBearer" are accepted as well.
base::Status CheckMechanism(std::string_view name) {
  if (base::EqualIgnoringAsciiCase(name, "XOAUTH2") ||
      base::EqualIgnoringAsciiCase(name, "OAUTHBEARER")) {
    return base::Status::OK();
  }
  return base::Status::Error("names no supported mechanism");
}

base::Status CheckCipher(std::string_view name) {
  if (base::EqualIgnoringAsciiCase(name, "aes-256-cbc") ||
      base::EqualIgnoringAsciiCase(name, "aes-256-gcm")) {
    return base::Status::OK();
  }
  return base::Status::Error("names no supported cipher");
}

// ---------------------------------------------------------------------------
// Keys

constexpr KnownKey kTopKeys[] = {
    {"smtp", [](appConfig&) -> Target { return Section::kSmtp; }},
    {"mail", [](appConfig&) -> Target { return Section::kMail; }},
    {"files", [](appConfig&) -> Target { return Section::kFiles; }},
    {"send_without_files", [](appConfig& c) -> Target { return &c.SendWithoutFiles; }},
};

// Each lambda returns a pointer into the appConfig it is given, so one constexpr table serves any
// config object. WholeNumber carries the field's upper bound: 65535 for the port and 86400 seconds
// for the timeout.
constexpr KnownKey kSmtpKeys[] = {
    {"host", [](appConfig& c) -> Target { return &c.SMTP.Host; }},
    {"port", [](appConfig& c) -> Target { return WholeNumber{&c.SMTP.Port, 65535}; }},
    {"ssl", [](appConfig& c) -> Target { return &c.SMTP.SSL; }},
    {"tls", [](appConfig& c) -> Target { return &c.SMTP.TLS; }},
    {"insecure_skip_verify", [](appConfig& c) -> Target { return &c.SMTP.InsecureSkipVerify; }},
    {"username", [](appConfig& c) -> Target { return &c.SMTP.Username; }, TextRule::kOneLine},
    {"password", [](appConfig& c) -> Target { return &c.SMTP.Password; }},
    {"password_file", [](appConfig& c) -> Target { return &c.SMTPPasswordFile; },
     TextRule::kNoNul},
    {"timeout", [](appConfig& c) -> Target { return WholeNumber{&c.SMTP.Timeout, 86400}; }},
    {"oauth2", [](appConfig&) -> Target { return Section::kOAuth2; }},
    {"helo_name",
     [](appConfig& c) -> Target {
       // CheckedText pairs the field with its check function and with a description of the
       // accepted form.
       return CheckedText{&c.SMTP.HeloName, smtp::CheckHeloName,
                          "a domain name (such as mail.example.com) or an address literal (such "
                          "as [192.0.2.1])"};
     }},
};

// The file keys only refuse NUL bytes. The URL and the mechanism go through the checks above.
constexpr KnownKey kOAuth2Keys[] = {
    {"token_file", [](appConfig& c) -> Target { return &c.SMTP.OAuth2.TokenFile; },
     TextRule::kNoNul},
    {"token_url",
     [](appConfig& c) -> Target {
       return CheckedText{&c.SMTP.OAuth2.TokenURL, CheckTokenURL,
                          "an https URL (such as https://login.example.com/oauth2/token)"};
     }},
    {"client_id", [](appConfig& c) -> Target { return &c.SMTP.OAuth2.ClientID; }},
    {"client_secret_file", [](appConfig& c) -> Target { return &c.SMTP.OAuth2.ClientSecretFile; },
     TextRule::kNoNul},
    {"refresh_token_file", [](appConfig& c) -> Target { return &c.SMTP.OAuth2.RefreshTokenFile; },
     TextRule::kNoNul},
    {"scope", [](appConfig& c) -> Target { return &c.SMTP.OAuth2.Scope; }},
    {"mechanism",
     [](appConfig& c) -> Target {
       return CheckedText{&c.SMTP.OAuth2.Mechanism, CheckMechanism, "XOAUTH2 or OAUTHBEARER"};
     }},
};

// Addresses must be one line and must parse as a mailbox. max_message_size sits under the mail
// section but is stored in the top-level MaxMessageSize field.
constexpr KnownKey kMailKeys[] = {
    {"from", [](appConfig& c) -> Target { return &c.Mail.From; }, TextRule::kMailbox},
    {"to", [](appConfig& c) -> Target { return &c.Mail.To; }, TextRule::kMailbox},
    {"copy", [](appConfig& c) -> Target { return &c.Mail.Copy; }, TextRule::kMailbox},
    {"blind_copy", [](appConfig& c) -> Target { return &c.Mail.BlindCopy; }, TextRule::kMailbox},
    {"subject", [](appConfig& c) -> Target { return &c.Mail.Subject; }, TextRule::kOneLine},
    {"body", [](appConfig& c) -> Target { return &c.Mail.Body; }},
    {"body_is_html", [](appConfig& c) -> Target { return &c.Mail.BodyIsHTML; }},
    {"max_message_size",
     [](appConfig& c) -> Target { return WholeNumber{&c.MaxMessageSize, kMaxMessageSize}; }},
    {"smime", [](appConfig&) -> Target { return Section::kSmime; }},
};

constexpr KnownKey kSmimeKeys[] = {
    {"encrypt_to", [](appConfig& c) -> Target { return &c.SMIME.EncryptTo; }, TextRule::kNoNul},
    {"sign_certificate", [](appConfig& c) -> Target { return &c.SMIME.SignCertificate; },
     TextRule::kNoNul},
    {"sign_key_file", [](appConfig& c) -> Target { return &c.SMIME.SignKeyFile; },
     TextRule::kNoNul},
    {"cipher",
     [](appConfig& c) -> Target {
       return CheckedText{&c.SMIME.Cipher, CheckCipher, "aes-256-cbc or aes-256-gcm"};
     }},
};

// min_age_seconds is bounded by kMaxMinAge, which is 366 × 86400 = 31,622,400 seconds.
constexpr KnownKey kFilesKeys[] = {
    {"source", [](appConfig& c) -> Target { return &c.Files.Source; }, TextRule::kNoNul},
    {"source_regex", [](appConfig& c) -> Target { return &c.Files.SourceRegex; }},
    {"delete_source_files", [](appConfig& c) -> Target { return &c.Files.DeleteSourceFiles; }},
    {"move_source_files", [](appConfig& c) -> Target { return &c.Files.MoveSourceFiles; }},
    {"rename_source_files", [](appConfig& c) -> Target { return &c.Files.RenameSourceFiles; }},
    {"destination", [](appConfig& c) -> Target { return &c.Files.Destination; }, TextRule::kNoNul},
    {"rename", [](appConfig& c) -> Target { return &c.Files.Rename; }, TextRule::kNoNul},
    {"state_directory", [](appConfig& c) -> Target { return &c.Files.StateDirectory; },
     TextRule::kNoNul},
    {"min_age_seconds",
     [](appConfig& c) -> Target { return WholeNumber{&c.Files.MinAgeSeconds, kMaxMinAge}; }},
    {"compress",
     [](appConfig& c) -> Target {
       return CheckedText{&c.Files.Compress, CheckCompress,
                          "\"none\", \"zip\" or \"zip_per_message\""};
     }},
    {"archive_name",
     [](appConfig& c) -> Target {
       return CheckedText{&c.Files.ArchiveName, CheckArchiveName,
                          "a file name ending in .zip (such as exports_{year}{month}{day}.zip)"};
     }},
};

}  // namespace

// Every Section enumerator has a case. A value outside the enum falls through to an empty span, so
// no key matches it.
std::span<const KnownKey> KeysOf(Section section) {
  switch (section) {
    case Section::kTop:
      return kTopKeys;
    case Section::kSmtp:
      return kSmtpKeys;
    case Section::kOAuth2:
      return kOAuth2Keys;
    case Section::kMail:
      return kMailKeys;
    case Section::kSmime:
      return kSmimeKeys;
    case Section::kFiles:
      return kFilesKeys;
  }
  return {};
}

// Giving the section is enough to enable the feature, even as an empty object. Every other section
// changes nothing.
void SectionGiven(Section section, appConfig& config) {
  if (section == Section::kOAuth2) config.SMTP.OAuth2.Enabled = true;
  if (section == Section::kSmime) config.SMIME.Enabled = true;
}

// The visitor has an overload for each Target alternative, so std::visit will not compile if an
// alternative is added without one. Ignored yields an empty string.
std::string Expected(const Target& target) {
  struct Visitor {
    std::string operator()(Ignored) const { return ""; }
    std::string operator()(TopLevel) const { return "an object"; }
    std::string operator()(Section) const { return "an object"; }
    std::string operator()(std::string*) const { return "a string"; }
    std::string operator()(CheckedText) const { return "a string"; }
    std::string operator()(bool*) const { return "true or false"; }
    std::string operator()(WholeNumber n) const {
      return fmt::format("a whole number from 0 to {}", n.max);
    }
    std::string operator()(std::vector<std::string>*) const { return "an array of strings"; }
  };
  return std::visit(Visitor{}, target);
}

// Only a WholeNumber target gets a specific reason. The checks run in order, so "-1.5" is reported
// for its minus sign. For the port, "1e3" is called a number with an exponent, and "70000" is
// called a number above 65535.
std::string NumberKind(const Target& target, std::string_view written) {
  auto* number = std::get_if<WholeNumber>(&target);
  if (number == nullptr) return "a number";
  if (written.starts_with('-')) return "a number with a minus sign";
  if (written.find_first_of(".eE") != std::string_view::npos) {
    return "a number with a fraction or an exponent";
  }
  return fmt::format("a number above {}", number->max);
}

// Returns nothing when the text meets the rule, and otherwise a message saying why it does not.
std::optional<std::string> Forbidden(std::string_view text, TextRule rule) {
  if (rule == TextRule::kAny) return std::nullopt;
  if (rule == TextRule::kMailbox) {
    // A mailbox must first pass the one-line rule, so a line break is reported before any parse
    // error.
    if (std::optional<std::string> line = Forbidden(text, TextRule::kOneLine)) return line;
    base::Result<mime::Mailbox> box = mime::ParseMailbox(text);
    if (!box.ok()) return box.error().message();
    return std::nullopt;
  }
  // The explicit lengths 3 and 1 are needed. Without them, a string_view built from these literals
  // would stop at the NUL and would never look for it.
  const std::string_view forbidden =
      rule == TextRule::kOneLine ? std::string_view("\r\n\0", 3) : std::string_view("\0", 1);
  const size_t at = text.find_first_of(forbidden);
  if (at == std::string_view::npos) return std::nullopt;
  // Only the first forbidden byte decides the message. For "a\nb\0" it is "contains a line break".
  return std::string(text[at] == '\0' ? "contains a NUL byte" : "contains a line break");
}

}  // namespace larkpost::config
