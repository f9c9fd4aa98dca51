// DecodeConfig: a SAX handler over nlohmann's parser that fills an appConfig
// key by key, with error texts that never show a value.
#include "config/config_decoder.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "config/config_keys.h"
#include "config/json_input.h"
#include "config/json_parse_error.h"

namespace larkpost::config {
namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------------------
// The SAX handler

class ConfigHandler {
 public:
  ConfigHandler(appConfig* config, const ByteSource* source) : config_(config), source_(source) {}

  const std::string& syntax_error() const { return syntax_error_; }
  const std::string& type_error() const { return type_error_; }

  bool null() {
    if (Skipping()) return true;
    const bool in_list = !frames_.empty() && frames_.back().list != nullptr;
    std::string path;
    Target target = NextTarget(&path);
    // An entry of a list is a string: a null one would be an empty address
    // that only fails at RCPT, after the login.
    if (in_list) {
      Mismatch(target, path, "null");
      return true;
    }
    // null empties a list and leaves everything else as it is.
    if (auto* list = std::get_if<std::vector<std::string>*>(&target)) (*list)->clear();
    return true;
  }

  bool boolean(bool value) {
    if (Skipping()) return true;
    std::string path;
    Target target = NextTarget(&path);
    if (auto* flag = std::get_if<bool*>(&target)) {
      **flag = value;
    } else {
      Mismatch(target, path, "a boolean");
    }
    return true;
  }

  // A number written with a minus sign (-0 included).
  bool number_integer(json::number_integer_t value) {
    return Number(std::nullopt, value == 0 ? std::string("-0") : fmt::format("{}", value));
  }
  // A non-negative integer that fits 64 bits. JSON allows no leading zeros,
  // so the decimal text is the number as written.
  bool number_unsigned(json::number_unsigned_t value) {
    return Number(value, fmt::format("{}", value));
  }
  // A fraction, an exponent, or an integer too large for 64 bits.
  bool number_float(json::number_float_t, const std::string& written) {
    return Number(std::nullopt, written);
  }

  bool string(std::string& value) {
    if (Skipping()) return true;
    std::string path;
    TextRule rule = TextRule::kAny;
    Target target = NextTarget(&path, &rule);
    if (auto* text = std::get_if<std::string*>(&target)) {
      if (std::optional<std::string> problem = Forbidden(value, rule)) {
        Refuse(path, *problem);
      } else {
        **text = std::move(value);
      }
    } else if (auto* checked = std::get_if<CheckedText>(&target)) {
      Check(*checked, path, std::move(value));
    } else {
      Mismatch(target, path, "a string");
    }
    return true;
  }

  bool binary(json::binary_t&) { return true; }  // not produced by JSON text

  bool start_object(std::size_t) {
    open_.push_back('{');
    if (Skipping()) {
      ++skip_depth_;
      return true;
    }
    std::string path;
    Target target = NextTarget(&path);
    if (std::holds_alternative<TopLevel>(target)) {
      frames_.push_back({Section::kTop, nullptr, "", TextRule::kAny});
    } else if (auto* section = std::get_if<Section>(&target)) {
      SectionGiven(*section, *config_);
      frames_.push_back({*section, nullptr, std::move(path), TextRule::kAny});
    } else {
      Mismatch(target, path, "an object");
      skip_depth_ = 1;
    }
    return true;
  }

  bool key(std::string& name) {
    if (Skipping()) return true;
    const Frame& frame = frames_.back();  // keys come only inside a decoded object
    pending_ = Ignored{};
    pending_path_.clear();
    pending_rule_ = TextRule::kAny;
    for (const KnownKey& known : KeysOf(frame.section)) {
      if (base::EqualIgnoringAsciiCase(name, known.name)) {
        pending_ = known.field(*config_);
        pending_rule_ = known.rule;
        pending_path_ = frame.path.empty() ? std::string(known.name)
                                           : fmt::format("{}.{}", frame.path, known.name);
        break;
      }
    }
    return true;
  }

  bool end_object() { return EndContainer(); }

  bool start_array(std::size_t) {
    open_.push_back('[');
    if (Skipping()) {
      ++skip_depth_;
      return true;
    }
    std::string path;
    TextRule rule = TextRule::kAny;
    Target target = NextTarget(&path, &rule);
    if (auto* list = std::get_if<std::vector<std::string>*>(&target)) {
      (*list)->clear();  // a list given again replaces the earlier one
      frames_.push_back({Section::kTop, *list, std::move(path), rule});
    } else {
      Mismatch(target, path, "an array");
      skip_depth_ = 1;
    }
    return true;
  }

  bool end_array() { return EndContainer(); }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const json::exception& error) {
    JsonParseError report;
    report.position = static_cast<int64_t>(position);
    report.last_token = last_token;
    report.what = error.what();
    report.out_of_range = error.id == 406;
    // Nothing is open only when the error comes before the first value.
    report.value_started = !open_.empty();
    report.innermost = open_.empty() ? '\0' : open_.back();
    syntax_error_ =
        DescribeJsonParseError(report, [this](int64_t offset) { return source_->Locate(offset); });
    return false;
  }

 private:
  // An object being decoded (list == nullptr) or a list being filled.
  struct Frame {
    Section section;
    std::vector<std::string>* list;
    std::string path;
    TextRule rule;  // of the list's texts
  };

  bool Skipping() const { return skip_depth_ > 0; }

  bool EndContainer() {
    open_.pop_back();
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  // The target of the value that starts now, its key path and, through
  // `rule` when given, what its text may not hold.
  Target NextTarget(std::string* path, TextRule* rule = nullptr) {
    if (frames_.empty()) return TopLevel{};
    Frame& frame = frames_.back();
    if (frame.list != nullptr) {
      // Every element takes its place; one that is not a string, or that is
      // refused, stays empty.
      *path = fmt::format("{}[{}]", frame.path, frame.list->size());
      if (rule != nullptr) *rule = frame.rule;
      frame.list->emplace_back();
      return &frame.list->back();
    }
    *path = std::move(pending_path_);
    if (rule != nullptr) *rule = pending_rule_;
    return std::exchange(pending_, Ignored{});
  }

  bool Number(std::optional<uint64_t> value, std::string written) {
    if (Skipping()) return true;
    std::string path;
    Target target = NextTarget(&path);
    auto* number = std::get_if<WholeNumber>(&target);
    if (number != nullptr && value.has_value() && *value <= number->max) {
      number->Store(*value);
    } else {
      Mismatch(target, path, NumberKind(target, written));
    }
    return true;
  }

  // Stores `value` when it passes the check; otherwise records why not,
  // without the value itself, as a value of the wrong kind is recorded.
  void Check(const CheckedText& checked, const std::string& path, std::string value) {
    base::Status st = value.empty() ? base::Status::OK() : checked.check(value);
    if (st.ok()) {
      *checked.field = std::move(value);
    } else if (type_error_.empty()) {
      type_error_ = fmt::format("{}: found a string that {}; expected {}", path, st.message(),
                                checked.expected);
    }
  }

  // Records that `target` got a value of the wrong kind or range, `found`
  // being its kind, never its text. Only the first such value is reported.
  void Mismatch(const Target& target, const std::string& path, std::string_view found) {
    if (std::holds_alternative<Ignored>(target) || !type_error_.empty()) return;
    type_error_ = fmt::format("{}: found {}; expected {}", path.empty() ? "top level" : path, found,
                              Expected(target));
  }

  // Records that the text for `path` holds what its key forbids; the text,
  // which may be a password, is not shown. Its field keeps its value.
  void Refuse(const std::string& path, std::string_view problem) {
    if (type_error_.empty()) type_error_ = fmt::format("{} {}", path, problem);
  }

  appConfig* config_;
  const ByteSource* source_;
  std::vector<Frame> frames_;
  std::vector<char> open_;  // every unclosed '{' and '[', skipped ones included
  Target pending_ = Ignored{};
  std::string pending_path_;
  TextRule pending_rule_ = TextRule::kAny;
  int skip_depth_ = 0;
  std::string syntax_error_;
  std::string type_error_;
};

// A file that begins with byte 0xEF cannot hold JSON: it begins with a UTF-8
// byte-order mark, which JSON forbids, or with a byte that starts no value.
// The parser would skip a byte-order mark silently, so it is caught here.
base::Status RejectLeadingEF(ByteSource* source) {
  source->Advance();
  bool bom = source->Peek() == 0xBB;
  if (bom) {
    source->Advance();
    bom = source->Peek() == 0xBF;
  }
  if (bom) {
    return base::Status::Error(
        "the file begins with a UTF-8 byte-order mark (bytes EF BB BF), which JSON does not "
        "allow; save the file as UTF-8 without a byte-order mark");
  }
  return base::Status::Error(
      "syntax error at line 1, column 1: unexpected '\\xef'; expected a JSON object");
}

// The settings of smtp.oauth2 that make sense only together.
base::Status CheckOAuth2(const appConfig& config) {
  const smtp::OAuth2Config& oauth2 = config.SMTP.OAuth2;
  if (!oauth2.Enabled) return base::Status::OK();
  if (!config.SMTP.Password.empty()) {
    return base::Status::Error("smtp.oauth2 and smtp.password are both set");
  }
  if (!config.SMTPPasswordFile.empty()) {
    return base::Status::Error("smtp.oauth2 and smtp.password_file are both set");
  }
  if (!oauth2.TokenFile.empty() && !oauth2.TokenURL.empty()) {
    return base::Status::Error("smtp.oauth2.token_file and smtp.oauth2.token_url are both set");
  }
  if (oauth2.TokenFile.empty() && oauth2.TokenURL.empty()) {
    return base::Status::Error(
        "smtp.oauth2 needs token_file (a token kept fresh by another tool) or token_url (the "
        "token request)");
  }
  if (oauth2.TokenURL.empty()) return base::Status::OK();
  if (oauth2.ClientID.empty()) {
    return base::Status::Error("smtp.oauth2.client_id is not set; the token request needs it");
  }
  if (oauth2.RefreshTokenFile.empty() && oauth2.ClientSecretFile.empty()) {
    return base::Status::Error(
        "smtp.oauth2.client_secret_file is not set; without refresh_token_file the token "
        "request uses the client_credentials grant, which needs it");
  }
  return base::Status::OK();
}

// The settings of mail.smime that make sense only together.
base::Status CheckSmime(const appConfig& config) {
  const SmimeConfig& smime = config.SMIME;
  if (!smime.Enabled) return base::Status::OK();
  if (smime.EncryptTo.empty() && smime.SignCertificate.empty() && smime.SignKeyFile.empty()) {
    return base::Status::Error(
        "mail.smime is set but names neither encrypt_to nor sign_certificate");
  }
  if (smime.SignCertificate.empty() != smime.SignKeyFile.empty()) {
    return base::Status::Error(smime.SignCertificate.empty()
                                   ? "mail.smime.sign_key_file is set without sign_certificate"
                                   : "mail.smime.sign_certificate is set without sign_key_file");
  }
  return base::Status::OK();
}

}  // namespace

base::Status DecodeConfig(std::FILE* file, appConfig* config) {
  ByteSource source(file);
  if (source.Peek() == 0xEF) return RejectLeadingEF(&source);

  ConfigHandler handler(config, &source);
  bool parsed = false;
  try {
    // strict = false: the parser stops at the end of the first value.
    parsed = json::sax_parse(ByteIterator(&source), ByteIterator(), &handler,
                             json::input_format_t::json, /*strict=*/false,
                             /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return base::Status::Error(fmt::format("internal error while decoding: {}", e.what()));
  }
  // A failed read looks like the end of the file to the parser.
  if (source.read_errno() != 0)
    return base::ErrnoError("could not read the file", source.read_errno());
  if (!parsed) return base::Status::Error(handler.syntax_error());
  if (!handler.type_error().empty()) return base::Status::Error(handler.type_error());
  if (!config->SMTP.Password.empty() && !config->SMTPPasswordFile.empty()) {
    return base::Status::Error("smtp.password and smtp.password_file are both set");
  }
  if (base::Status st = CheckOAuth2(*config); !st.ok()) return st;
  return CheckSmime(*config);
}

}  // namespace larkpost::config
