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

#include "config/json_input.h"
#include "config/json_parse_error.h"
#include "base/ascii.h"
#include "smtp/helo_name.h"

namespace larkpost::config {
namespace {

using json = nlohmann::json;

// A year: a file left unsent for longer is not being written any more.
constexpr uint32_t kMaxMinAge = 366 * 24 * 3600;

// ---------------------------------------------------------------------------
// Keys

enum class Section { kTop, kSmtp, kMail, kFiles };

struct TopLevel {};  // the document itself
struct Ignored {};   // the value of an unknown key

// A whole number from 0 to `max`, written without sign, fraction or
// exponent, stored in a field of its own width.
struct WholeNumber {
  std::variant<uint16_t*, uint32_t*> field;
  uint32_t max;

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
};

struct KnownKey {
  std::string_view name;
  Target (*field)(appConfig&);
  TextRule rule = TextRule::kAny;  // for a text or a list of texts
};

constexpr KnownKey kTopKeys[] = {
    {"smtp", [](appConfig&) -> Target { return Section::kSmtp; }},
    {"mail", [](appConfig&) -> Target { return Section::kMail; }},
    {"files", [](appConfig&) -> Target { return Section::kFiles; }},
    {"send_without_files", [](appConfig& c) -> Target { return &c.SendWithoutFiles; }},
};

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
    {"helo_name",
     [](appConfig& c) -> Target {
       return CheckedText{&c.SMTP.HeloName, smtp::CheckHeloName,
                          "a domain name (such as mail.example.com) or an address literal (such "
                          "as [192.0.2.1])"};
     }},
};

constexpr KnownKey kMailKeys[] = {
    {"from", [](appConfig& c) -> Target { return &c.Mail.From; }, TextRule::kOneLine},
    {"to", [](appConfig& c) -> Target { return &c.Mail.To; }, TextRule::kOneLine},
    {"copy", [](appConfig& c) -> Target { return &c.Mail.Copy; }, TextRule::kOneLine},
    {"blind_copy", [](appConfig& c) -> Target { return &c.Mail.BlindCopy; }, TextRule::kOneLine},
    {"subject", [](appConfig& c) -> Target { return &c.Mail.Subject; }, TextRule::kOneLine},
    {"body", [](appConfig& c) -> Target { return &c.Mail.Body; }},
    {"body_is_html", [](appConfig& c) -> Target { return &c.Mail.BodyIsHTML; }},
};

constexpr KnownKey kFilesKeys[] = {
    {"source", [](appConfig& c) -> Target { return &c.Files.Source; }, TextRule::kNoNul},
    {"source_regex", [](appConfig& c) -> Target { return &c.Files.SourceRegex; }},
    {"delete_source_files", [](appConfig& c) -> Target { return &c.Files.DeleteSourceFiles; }},
    {"move_source_files", [](appConfig& c) -> Target { return &c.Files.MoveSourceFiles; }},
    {"rename_source_files", [](appConfig& c) -> Target { return &c.Files.RenameSourceFiles; }},
    {"destination", [](appConfig& c) -> Target { return &c.Files.Destination; }, TextRule::kNoNul},
    {"rename", [](appConfig& c) -> Target { return &c.Files.Rename; }, TextRule::kNoNul},
    {"min_age_seconds",
     [](appConfig& c) -> Target { return WholeNumber{&c.Files.MinAgeSeconds, kMaxMinAge}; }},
};

std::span<const KnownKey> KeysOf(Section section) {
  switch (section) {
    case Section::kTop:
      return kTopKeys;
    case Section::kSmtp:
      return kSmtpKeys;
    case Section::kMail:
      return kMailKeys;
    case Section::kFiles:
      return kFilesKeys;
  }
  return {};
}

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

// What a number that does not fit `target` is, in words that give nothing of
// its digits away: a value in the wrong key may be a password pasted there.
std::string NumberKind(const Target& target, std::string_view written) {
  auto* number = std::get_if<WholeNumber>(&target);
  if (number == nullptr) return "a number";
  if (written.starts_with('-')) return "a number with a minus sign";
  if (written.find_first_of(".eE") != std::string_view::npos) {
    return "a number with a fraction or an exponent";
  }
  return fmt::format("a number above {}", number->max);
}

// What `text` holds that `rule` forbids, as the end of an error message, or
// nothing.
std::optional<std::string_view> Forbidden(std::string_view text, TextRule rule) {
  if (rule == TextRule::kAny) return std::nullopt;
  const std::string_view forbidden =
      rule == TextRule::kOneLine ? std::string_view("\r\n\0", 3) : std::string_view("\0", 1);
  const size_t at = text.find_first_of(forbidden);
  if (at == std::string_view::npos) return std::nullopt;
  return text[at] == '\0' ? "contains a NUL byte" : "contains a line break";
}

// ---------------------------------------------------------------------------
// The SAX handler

class ConfigHandler {
 public:
  ConfigHandler(appConfig* config, const ByteSource* source) : config_(config), source_(source) {}

  const std::string& syntax_error() const { return syntax_error_; }
  const std::string& type_error() const { return type_error_; }

  bool null() {
    if (Skipping()) return true;
    std::string path;
    Target target = NextTarget(&path);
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
      if (std::optional<std::string_view> problem = Forbidden(value, rule)) {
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
  return base::Status::OK();
}

}  // namespace larkpost::config
