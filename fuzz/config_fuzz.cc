// Fuzz target: the configuration decoder. Any bytes are the file (in a memfd,
// read through a FILE as at start-up). The decoder's verdict, its error text
// and the record it fills are checked against a model: the same JSON parser
// building a plain tree from memory, and the decoding rules applied to that
// tree by the walk below, written apart from the decoder. Further checks: a
// decoder that succeeds has read nothing after the value, and a syntax error
// is told in fixed words alone, so that no error text shows any text of the
// file.

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/quoted.h"
#include "config/config.h"
#include "config/config_decoder.h"
#include "fuzz/fuzz_check.h"
#include "mime/address.h"
#include "smtp/helo_name.h"

namespace larkpost::fuzz {
namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------------------
// The tree

// One JSON value. Containers keep their members in document order, duplicate
// keys included. Only the levels the configuration uses are kept whole:
// below them a container keeps just its kind.
struct Node {
  // kInteger arrives only for numbers written with a minus sign, since the parser hands every
  // number without one to number_unsigned; of the number kinds only kUnsigned fills `number`, and
  // the others are judged by their text alone.
  enum class Kind { kNull, kBool, kUnsigned, kInteger, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool flag = false;
  // Whole compares this against a key's bound, so a value that fits in 64 bits but exceeds the
  // bound still reaches Found with its digits in `text`.
  uint64_t number = 0;            // kUnsigned
  std::string text;               // kString: the value; numbers: as the decoder shows them
  // Parallel to `children`: keys[i] names children[i]; arrays leave it empty, and Attach keeps the
  // two in step.
  std::vector<std::string> keys;  // kObject, one per child
  std::vector<Node> children;
};

// Deeper than this (the top object is level 0, a section 1, a section in it
// (mail.smime) 2, a list there 3, its elements 4) nothing is stored: a
// container at the last level keeps only its kind.
constexpr int kKeptDepth = 4;

// Builds the tree through nlohmann's SAX interface.
class TreeBuilder {
 public:
  // True once the outermost value has been attached; a parse cut short by an error leaves it false
  // even if parts of the tree were built.
  bool parsed_whole() const { return done_; }
  const Node& root() const { return root_; }

  // A default Node is already kNull, so no field needs setting.
  bool null() { return Value(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::kBool;
    n.flag = v;
    return Value(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    Node n;
    n.kind = Node::Kind::kInteger;
    // The parser reports "-0" as a signed zero, which formats as "0"; writing "-0" keeps the minus
    // sign that Found looks for, so "-0" is described like "-1".
    n.text = v == 0 ? "-0" : fmt::format("{}", v);
    return Value(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Node n;
    n.kind = Node::Kind::kUnsigned;
    n.number = v;
    n.text = fmt::format("{}", v);
    return Value(std::move(n));
  }
  // The parsed double is ignored and the text as written is kept, because Found decides by its
  // characters. A whole number too large for 64 bits also arrives here: for "18446744073709551616"
  // the text holds no '.', 'e' or 'E', so smtp.port reports "a number above 65535".
  bool number_float(json::number_float_t, const std::string& written) {
    Node n;
    n.kind = Node::Kind::kFloat;
    n.text = written;
    return Value(std::move(n));
  }
  // The parser passes the string by mutable reference, so it is moved into the node instead of
  // copied.
  bool string(std::string& v) {
    Node n;
    n.kind = Node::Kind::kString;
    n.text = std::move(v);
    return Value(std::move(n));
  }
  // JSON input never produces binary values; accepting keeps the SAX interface complete.
  bool binary(json::binary_t&) { return true; }
  // A key is only held until the next Value or Open consumes it; below the kept levels it is
  // dropped along with its value.
  bool key(std::string& k) {
    if (Keeping()) key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return Open(Node::Kind::kObject); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Node::Kind::kArray); }
  bool end_array() { return Close(); }
  // Returning false makes sax_parse stop and return false, which the caller reads as invalid JSON.
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

 private:
  // Values at this depth are stored.
  bool Keeping() const { return static_cast<int>(open_.size()) <= kKeptDepth; }

  // Moving key_ out leaves it empty, so a later array element is never attached under a stale
  // object key.
  bool Value(Node n) {
    if (!Keeping()) return true;
    Attach(std::move(n), std::move(key_));
    return true;
  }
  // The key is pushed beside the container because the container is attached to its parent only
  // when it closes, after its own members have used key_.
  bool Open(Node::Kind kind) {
    // Every container is counted, so depths stay right below the kept levels.
    Node n;
    n.kind = kind;
    open_.push_back(std::move(n));
    open_keys_.push_back(std::move(key_));
    return true;
  }
  // After the pop, open_.size() is the closed container's own depth. A list element that is itself
  // an array sits at depth 4: it is attached, but its members were at depth 5 and were never
  // stored. A container at depth 5 is dropped entirely.
  bool Close() {
    Node n = std::move(open_.back());
    std::string k = std::move(open_keys_.back());
    open_.pop_back();
    open_keys_.pop_back();
    if (static_cast<int>(open_.size()) <= kKeptDepth) Attach(std::move(n), std::move(k));
    return true;
  }
  // An empty stack means the value just finished is the top one; it becomes the root and marks the
  // parse whole.
  void Attach(Node n, std::string k) {
    if (open_.empty()) {
      root_ = std::move(n);
      done_ = true;
      return;
    }
    Node& parent = open_.back();
    // Arrays ignore `k`; only object parents record a key per child.
    if (parent.kind == Node::Kind::kObject) parent.keys.push_back(std::move(k));
    parent.children.push_back(std::move(n));
  }

  // The containers still being filled, innermost last; their size is the depth of the next value.
  std::vector<Node> open_;
  // For each open container, the key it will be attached under in its parent.
  std::vector<std::string> open_keys_;
  // The key read most recently and not yet used by a value.
  std::string key_;
  Node root_;
  bool done_ = false;
};

// ---------------------------------------------------------------------------
// The decoding rules, applied to the tree

bool SameKey(std::string_view a, std::string_view b) {
  // Only `a` is lowered, and only A to Z; every caller passes a lower-case literal as `b`. Thus
  // "SMTP" and "sMtp" both match "smtp", while bytes above 0x7F must be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// What a text may not hold: nothing; no CR, LF or NUL (it goes into a line of
// the message or the dialogue); no NUL (a path).
enum class Rule { kAny, kOneLine, kPath, kMailbox };

// The end of the decoder's message for a text that `rule` refuses, or "".
// A mailbox's syntax has its own tests, so the model asks the same parser.
std::string Problem(std::string_view text, Rule rule) {
  // The first offending byte decides. For kOneLine, "a\nb\0" gives "contains a line break". kPath
  // lets CR and LF through, and kAny lets everything through.
  for (char c : text) {
    if (c == '\0' && rule != Rule::kAny) return "contains a NUL byte";
    if ((c == '\r' || c == '\n') && (rule == Rule::kOneLine || rule == Rule::kMailbox)) {
      return "contains a line break";
    }
  }
  // The mailbox parser runs only after the byte checks pass, and its own error text becomes the
  // problem.
  if (rule == Rule::kMailbox) {
    base::Result<mime::Mailbox> box = mime::ParseMailbox(text);
    if (!box.ok()) return box.error().message();
  }
  return "";
}

// What the decoder says it found, for a value of the wrong kind or range.
// `whole_max` is the bound of a whole-number key, or null.
std::string Found(const Node& n, const uint64_t* whole_max) {
  switch (n.kind) {
    case Node::Kind::kBool:
      return "a boolean";
    case Node::Kind::kString:
      return "a string";
    case Node::Kind::kArray:
      return "an array";
    case Node::Kind::kObject:
      return "an object";
    case Node::Kind::kNull:
      return "null";
    default:
      break;
  }
  // Keys without a bound describe every number alike.
  if (whole_max == nullptr) return "a number";
  // The sign is tested first, so "-1.5" is "a number with a minus sign", not one with a fraction.
  if (n.text.starts_with('-')) return "a number with a minus sign";
  if (n.text.find_first_of(".eE") != std::string::npos) {
    return "a number with a fraction or an exponent";
  }
  // Left here are plain digits: a kUnsigned over the bound, or a kFloat too large for 64 bits. For
  // smtp.port, 70000 gives "a number above 65535".
  return fmt::format("a number above {}", *whole_max);
}

class Model {
 public:
  // Starts at the record's defaults. Only accepted values overwrite a field, so a null, refused or
  // absent value leaves whatever was there, including an earlier duplicate's value.
  config::appConfig config;
  // Once set, later errors are not recorded, but the walk goes on and keeps storing good values,
  // as the decoder must.
  bool failed = false;
  std::string first;  // the description of the first value in error

  // A null document leaves every default without error. Unknown keys are skipped. Duplicate keys
  // are applied in document order, so the last good one wins.
  void Top(const Node& n) {
    if (n.kind == Node::Kind::kNull) return;
    if (n.kind != Node::Kind::kObject) return Fail("top level", n, "an object");
    for (size_t i = 0; i < n.children.size(); ++i) {
      const std::string& k = n.keys[i];
      const Node& v = n.children[i];
      if (SameKey(k, "smtp")) {
        Section(v, "smtp");
      } else if (SameKey(k, "mail")) {
        Section(v, "mail");
      } else if (SameKey(k, "files")) {
        Section(v, "files");
      } else if (SameKey(k, "send_without_files")) {
        Flag(v, "send_without_files", &config.SendWithoutFiles);
      }
    }
  }

 private:
  // Gives e.g. "smtp.port: found a string; expected a whole number from 0 to 65535"; only the
  // first failure's text is kept.
  void Fail(const std::string& path, const Node& n, std::string_view expected,
            const uint64_t* whole_max = nullptr) {
    if (failed) return;
    failed = true;
    first = fmt::format("{}: found {}; expected {}", path, Found(n, whole_max), expected);
  }

  // A text refused for what it holds: reported like a value in error.
  void Refuse(const std::string& path, std::string_view problem) {
    // Gives e.g. "mail.subject contains a line break".
    Report(path + " " + std::string(problem));
  }
  void Report(std::string message) {
    if (failed) return;
    failed = true;
    first = std::move(message);
  }

  // `name` selects which key set applies. Each member is compared against every key of that set,
  // and at most one matches because the literals differ. smtp.password_file is stored outside
  // config.SMTP.
  void Section(const Node& n, const std::string& name) {
    if (n.kind == Node::Kind::kNull) return;
    if (n.kind != Node::Kind::kObject) return Fail(name, n, "an object");
    auto& s = config.SMTP;
    auto& m = config.Mail;
    auto& f = config.Files;
    for (size_t i = 0; i < n.children.size(); ++i) {
      const std::string& k = n.keys[i];
      const Node& v = n.children[i];
      // These helpers act only when the member's key matches `key`, so each call below is a no-op
      // for other members.
      auto text = [&](const char* key, std::string* field, Rule rule = Rule::kAny) {
        if (SameKey(k, key)) Text(v, name + "." + key, field, rule);
      };
      auto flag = [&](const char* key, bool* field) {
        if (SameKey(k, key)) Flag(v, name + "." + key, field);
      };
      auto list = [&](const char* key, std::vector<std::string>* field) {
        if (SameKey(k, key)) List(v, name + "." + key, field, Rule::kMailbox);
      };
      if (name == "smtp") {
        text("host", &s.Host);
        if (SameKey(k, "port")) Whole(v, "smtp.port", 65535, &s.Port);
        if (SameKey(k, "helo_name")) HeloName(v, "smtp.helo_name", &s.HeloName);
        flag("ssl", &s.SSL);
        flag("tls", &s.TLS);
        flag("insecure_skip_verify", &s.InsecureSkipVerify);
        text("username", &s.Username, Rule::kOneLine);
        text("password", &s.Password);
        // Rule::kPath allows line breaks here but not NUL.
        text("password_file", &config.SMTPPasswordFile, Rule::kPath);
        if (SameKey(k, "timeout")) Whole(v, "smtp.timeout", 86400, &s.Timeout);
        if (SameKey(k, "oauth2")) OAuth2(v);
      } else if (name == "mail") {
        text("from", &m.From, Rule::kMailbox);
        list("to", &m.To);
        list("copy", &m.Copy);
        list("blind_copy", &m.BlindCopy);
        text("subject", &m.Subject, Rule::kOneLine);
        text("body", &m.Body);
        flag("body_is_html", &m.BodyIsHTML);
        if (SameKey(k, "max_message_size")) {
          // The bound is 1 << 40, so 1099511627776 is accepted and one more is refused.
          Whole(v, "mail.max_message_size", uint64_t{1} << 40, &config.MaxMessageSize);
        }
        if (SameKey(k, "smime")) Smime(v);
      } else {
        text("source", &f.Source, Rule::kPath);
        text("source_regex", &f.SourceRegex);
        flag("delete_source_files", &f.DeleteSourceFiles);
        flag("move_source_files", &f.MoveSourceFiles);
        flag("rename_source_files", &f.RenameSourceFiles);
        text("destination", &f.Destination, Rule::kPath);
        text("rename", &f.Rename, Rule::kPath);
        if (SameKey(k, "min_age_seconds")) {
          // 366 days of seconds, 31622400, so a leap year still fits.
          Whole(v, "files.min_age_seconds", 366 * 24 * 3600, &f.MinAgeSeconds);
        }
        if (SameKey(k, "compress")) {
          // Checked accepts an empty string without asking CompressProblem, which resets the
          // field.
          Checked(v, "files.compress", &f.Compress, CompressProblem,
                  "\"none\", \"zip\" or \"zip_per_message\"");
        }
        if (SameKey(k, "archive_name")) {
          Checked(v, "files.archive_name", &f.ArchiveName, ArchiveNameProblem,
                  "a file name ending in .zip (such as exports_{year}{month}{day}.zip)");
        }
      }
    }
  }

  // smtp.oauth2: its presence alone turns token login on.
  void OAuth2(const Node& n) {
    // Enabled is set before the members are checked, so {} or an object with only bad members
    // still turns token login on; null does not.
    if (n.kind == Node::Kind::kNull) return;
    if (n.kind != Node::Kind::kObject) return Fail("smtp.oauth2", n, "an object");
    auto& o = config.SMTP.OAuth2;
    o.Enabled = true;
    for (size_t i = 0; i < n.children.size(); ++i) {
      const std::string& k = n.keys[i];
      const Node& v = n.children[i];
      auto text = [&](const char* key, std::string* field, Rule rule = Rule::kAny) {
        if (SameKey(k, key)) Text(v, std::string("smtp.oauth2.") + key, field, rule);
      };
      text("token_file", &o.TokenFile, Rule::kPath);
      text("client_id", &o.ClientID);
      text("client_secret_file", &o.ClientSecretFile, Rule::kPath);
      text("refresh_token_file", &o.RefreshTokenFile, Rule::kPath);
      text("scope", &o.Scope);
      if (SameKey(k, "token_url")) {
        Checked(v, "smtp.oauth2.token_url", &o.TokenURL, TokenURLProblem,
                "an https URL (such as https://login.example.com/oauth2/token)");
      }
      if (SameKey(k, "mechanism")) {
        Checked(v, "smtp.oauth2.mechanism", &o.Mechanism, MechanismProblem,
                "XOAUTH2 or OAUTHBEARER");
      }
    }
  }
  // mail.smime: its presence alone asks for protection.
  void Smime(const Node& n) {
    // As in OAuth2, an object of any content sets Enabled; null leaves it off.
    if (n.kind == Node::Kind::kNull) return;
    if (n.kind != Node::Kind::kObject) return Fail("mail.smime", n, "an object");
    auto& m = config.SMIME;
    m.Enabled = true;
    for (size_t i = 0; i < n.children.size(); ++i) {
      const std::string& k = n.keys[i];
      const Node& v = n.children[i];
      // Each element must be a string free of NUL, and the list replaces the earlier value.
      if (SameKey(k, "encrypt_to")) List(v, "mail.smime.encrypt_to", &m.EncryptTo, Rule::kPath);
      if (SameKey(k, "sign_certificate")) {
        Text(v, "mail.smime.sign_certificate", &m.SignCertificate, Rule::kPath);
      }
      if (SameKey(k, "sign_key_file")) {
        Text(v, "mail.smime.sign_key_file", &m.SignKeyFile, Rule::kPath);
      }
      if (SameKey(k, "cipher")) {
        Checked(v, "mail.smime.cipher", &m.Cipher, CipherProblem, "aes-256-cbc or aes-256-gcm");
      }
    }
  }
  // The comparison ignores case, but Checked stores the text as written, so "AES-256-GCM" stays
  // upper case in the record.
  static std::string_view CipherProblem(const std::string& name) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "aes-256-cbc" || lower == "aes-256-gcm" ? "" : "names no supported cipher";
  }
  static std::string_view TokenURLProblem(const std::string& url) {
    std::string scheme = url.substr(0, 8);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (url.size() <= 8 || scheme != "https://") return "is not an https URL";
    // Spaces (0x20) and DEL are refused; bytes from 0x80 upward pass.
    for (unsigned char c : url) {
      if (c <= 0x20 || c == 0x7f) return "holds a blank or a control character";
    }
    return "";
  }
  // Unlike the cipher and mechanism, these names must match case exactly.
  static std::string_view CompressProblem(const std::string& value) {
    return value == "none" || value == "zip" || value == "zip_per_message"
               ? ""
               : "names no compression";
  }
  // Tests run in order: control byte, then slash, then suffix. "a.ZIP" passes. "zip" has fewer
  // than four bytes, so its end is "" and it is refused. A space is allowed here, unlike in a
  // token URL.
  static std::string_view ArchiveNameProblem(const std::string& name) {
    for (unsigned char c : name) {
      if (c < 0x20 || c == 0x7f) return "contains a control character";
    }
    if (name.find('/') != std::string::npos) return "contains a slash";
    std::string end = name.size() >= 4 ? name.substr(name.size() - 4) : "";
    for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return end == ".zip" ? "" : "does not end in .zip";
  }
  static std::string_view MechanismProblem(const std::string& name) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper == "XOAUTH2" || upper == "OAUTHBEARER" ? "" : "names no supported mechanism";
  }
  // A text that is either empty or passes `problem`.
  void Checked(const Node& n, const std::string& path, std::string* field,
               std::string_view (*problem)(const std::string&), std::string_view expected) {
    // Null leaves the field as it was. An empty string skips `problem` and is stored.
    if (n.kind == Node::Kind::kNull) return;
    if (n.kind != Node::Kind::kString) return Fail(path, n, "a string");
    if (!n.text.empty()) {
      if (std::string_view p = problem(n.text); !p.empty()) {
        // Gives e.g. "smtp.oauth2.mechanism: found a string that names no supported mechanism;
        // expected XOAUTH2 or OAUTHBEARER".
        return Report(fmt::format("{}: found a string that {}; expected {}", path, p, expected));
      }
    }
    *field = n.text;
  }

  // Null keeps the previous value; any string passing `rule` is stored, including the empty one.
  void Text(const Node& n, const std::string& path, std::string* field, Rule rule) {
    if (n.kind == Node::Kind::kNull) return;
    if (n.kind != Node::Kind::kString) return Fail(path, n, "a string");
    if (std::string problem = Problem(n.text, rule); !problem.empty()) {
      return Refuse(path, problem);
    }
    *field = n.text;
  }
  // A text that is either empty (the default) or a valid EHLO name; the
  // name's syntax has its own tests, so the model asks the same check.
  void HeloName(const Node& n, const std::string& path, std::string* field) {
    constexpr std::string_view kExpected =
        "a domain name (such as mail.example.com) or an address literal (such as [192.0.2.1])";
    if (n.kind == Node::Kind::kNull) return;
    if (n.kind != Node::Kind::kString) return Fail(path, n, "a string");
    if (!n.text.empty()) {
      // The status message is placed inside the model's sentence, so its wording must agree with
      // the decoder's.
      if (base::Status st = smtp::CheckHeloName(n.text); !st.ok()) {
        return Report(fmt::format("{}: found a string that {}; expected {}", path, st.message(),
                                  kExpected));
      }
    }
    *field = n.text;
  }
  void Flag(const Node& n, const std::string& path, bool* field) {
    if (n.kind == Node::Kind::kNull) return;
    // Only a JSON boolean is accepted: 0, 1 and "true" are refused.
    if (n.kind != Node::Kind::kBool) return Fail(path, n, "true or false");
    *field = n.flag;
  }
  // The bound test comes before the cast, so the cast only ever sees a value no larger than `max`.
  template <typename Field>
  void Whole(const Node& n, const std::string& path, uint64_t max, Field* field) {
    if (n.kind == Node::Kind::kNull) return;
    if (n.kind != Node::Kind::kUnsigned || n.number > max) {
      // Passing the bound lets Found write "a number above N" with the same N the expected part
      // names.
      return Fail(path, n, fmt::format("a whole number from 0 to {}", max), &max);
    }
    *field = static_cast<Field>(n.number);
  }
  // Null clears the list, while other wrong kinds leave it untouched. A good array replaces the
  // list entirely.
  void List(const Node& n, const std::string& path, std::vector<std::string>* field, Rule rule) {
    if (n.kind == Node::Kind::kNull) {
      field->clear();
      return;
    }
    if (n.kind != Node::Kind::kArray) return Fail(path, n, "an array of strings");
    field->clear();
    for (const Node& e : n.children) {
      // Each element takes its place; one that is not a string (null
      // included), or that is refused, stays empty.
      const std::string at = fmt::format("{}[{}]", path, field->size());
      field->emplace_back();
      if (e.kind == Node::Kind::kString) {
        std::string problem = Problem(e.text, rule);
        if (problem.empty()) field->back() = e.text;
        // A refused element is reported but keeps its empty slot, so later indexes still match
        // positions.
        if (!problem.empty()) Refuse(at, problem);
      } else {
        Fail(at, e, "a string");
      }
    }
  }
};

// ---------------------------------------------------------------------------
// Syntax errors

// "syntax error at line L, column C: " and then only the fixed words below:
// nothing of the file's own text. Control characters are named by their code,
// which is written here as U+XXXX.
bool IsSyntaxError(std::string_view message) {
  // Built once per process: every problem joined with every expected part and then every hint,
  // plus one whole message for an empty file.
  static const std::set<std::string> kTails = [] {
    const std::vector<std::string> problems = {
        "a number is too large",
        "unexpected control character U+XXXX",
        "unexpected end of file",
        "unexpected character",
        "unexpected unquoted word",
        "unexpected NUL byte",
        "unexpected '{'",
        "unexpected '}'",
        "unexpected '['",
        "unexpected ']'",
        "unexpected ':'",
        "unexpected ','",
        "unexpected 'true'",
        "unexpected 'false'",
        "unexpected 'null'",
        "unexpected string",
        "unexpected number",
        "a string is not closed before the end of the file",
        "a \\u escape in a string is not followed by four hexadecimal digits",
        "a \\u escape in a string holds half of a UTF-16 surrogate pair without the other half",
        "a string holds an unknown escape sequence (the escapes are \\\" \\\\ \\/ \\b \\f \\n "
        "\\r \\t and \\u followed by four hexadecimal digits)",
        "a string holds the raw control character U+XXXX, which must be written as an escape "
        "such as \\n or \\u000A",
        "a string holds a byte that is not valid UTF-8",
        "invalid number: it is not a number",
        "invalid number: a digit must follow '-'",
        "invalid number: a digit must follow '.'",
        "invalid number: a digit must follow the exponent's sign",
        "invalid number: a sign or digit must follow the exponent 'e'",
    };
    // The empty entry lets a problem stand without an expected part; the hints list starts with ""
    // for the same reason.
    const std::vector<std::string> expected = {"",
                                               "; expected a key in double quotes",
                                               "; expected ':' after the key",
                                               "; expected ',' or '}'",
                                               "; expected ',' or ']'",
                                               "; expected a value"};
    const std::vector<std::string> hints = {
        "",
        " (JSON allows no comments)",
        " (JSON strings and keys are written in double quotes)",
        " (strings are written in double quotes, and true, false and null in lower case)",
        " (is a closing '\"' missing?)",
        " (JSON allows no comma after the last item)",
    };
    std::set<std::string> tails = {
        "unexpected end of file (the file is empty or holds only whitespace); expected a JSON "
        "object"};
    for (const std::string& p : problems) {
      for (const std::string& e : expected) {
        for (const std::string& h : hints) tails.insert(p + e + h);
      }
    }
    return tails;
  }();
  constexpr std::string_view kLine = "syntax error at line ";
  constexpr std::string_view kColumn = ", column ";
  // Consumes the leading ASCII digits of `message` (captured by reference) and reports whether
  // there was at least one, so "line , column" with no number is refused.
  auto digits = [&message]() {
    size_t n = 0;
    while (n < message.size() && message[n] >= '0' && message[n] <= '9') ++n;
    message.remove_prefix(n);
    return n > 0;
  };
  if (!message.starts_with(kLine)) return false;
  message.remove_prefix(kLine.size());
  if (!digits() || !message.starts_with(kColumn)) return false;
  message.remove_prefix(kColumn.size());
  if (!digits() || !message.starts_with(": ")) return false;
  message.remove_prefix(2);
  std::string tail(message);
  // Four characters after each "U+" become XXXX, so "U+001F" compares equal to the placeholder in
  // kTails. The search resumes past the marker, and a "U+" too near the end is left as is.
  for (size_t at = tail.find("U+"); at != std::string::npos; at = tail.find("U+", at + 2)) {
    if (tail.size() >= at + 6) tail.replace(at + 2, 4, "XXXX");
  }
  return kTails.contains(tail);
}

// ---------------------------------------------------------------------------
// The decoder under test

std::string Describe(const config::appConfig& c) {
  // Puts each field into one string, so one comparison covers the whole record and a mismatch
  // prints both records side by side.
  auto q = [](const std::string& text) { return base::quoted(text); };
  auto list = [&](const std::vector<std::string>& items) {
    std::vector<std::string> shown;
    for (const std::string& item : items) shown.push_back(q(item));
    return fmt::format("[{}]", fmt::join(shown, ","));
  };
  const auto& s = c.SMTP;
  const auto& m = c.Mail;
  const auto& f = c.Files;
  const auto& sm = c.SMIME;
  // Doubled braces are literal braces in fmt; each {} is filled by the arguments below in order.
  return fmt::format(
      "smtp {{{} {} {} {} {} {} {} {} {} {}}} mail {{{} {} {} {} {} {} {} {}}} "
      "files {{{} {} {} {} {} {} {} {} {} {}}} {} oauth2 {{{} {} {} {} {} {} {} {}}} "
      "smime {{{} {} {} {} {}}}",
      q(s.Host), s.Port, s.SSL, s.TLS, s.InsecureSkipVerify, q(s.HeloName), q(s.Username),
      q(s.Password), q(c.SMTPPasswordFile), s.Timeout,
      q(m.From), list(m.To), list(m.Copy), list(m.BlindCopy), q(m.Subject), q(m.Body), m.BodyIsHTML,
      c.MaxMessageSize,
      q(f.Source), q(f.SourceRegex), f.DeleteSourceFiles, f.MoveSourceFiles, f.RenameSourceFiles,
      q(f.Destination), q(f.Rename), f.MinAgeSeconds, q(f.Compress), q(f.ArchiveName),
      c.SendWithoutFiles, s.OAuth2.Enabled,
      q(s.OAuth2.Mechanism), q(s.OAuth2.TokenFile), q(s.OAuth2.TokenURL), q(s.OAuth2.ClientID),
      q(s.OAuth2.ClientSecretFile), q(s.OAuth2.RefreshTokenFile), q(s.OAuth2.Scope), sm.Enabled,
      list(sm.EncryptTo), q(sm.SignCertificate), q(sm.SignKeyFile), q(sm.Cipher));
}

// fclose also closes the memfd that fdopen gave to the stream, so one deleter releases both.
struct FileCloser {
  void operator()(std::FILE* file) const { (void)std::fclose(file); }
};

struct Decoded {
  base::Status status;
  config::appConfig config;
  // ftell's answer after decoding, or -1 if ftell fails.
  long consumed = 0;  // bytes the decoder took from the file
};

// The bytes go in through the descriptor, not the FILE, so the stream's buffer is empty and its
// first read sees them from the rewound offset. An empty input skips the write loop and gives an
// empty file.
Decoded Decode(std::string_view bytes) {
  const int fd = ::memfd_create("config", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "memfd_create failed");
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "r"));
  FUZZ_CHECK(file != nullptr, "fdopen failed");
  for (size_t done = 0; done < bytes.size();) {
    // write may take fewer bytes than asked, so the loop continues from `done` until all are in.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    FUZZ_CHECK(n > 0, "write to the memfd failed");
    done += static_cast<size_t>(n);
  }
  // Writing left the shared offset at the end; without the rewind the decoder would see end of
  // file at once.
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0, "lseek failed");
  Decoded d;
  d.status = config::DecodeConfig(file.get(), &d.config);
  d.consumed = std::ftell(file.get());
  return d;
}

}  // namespace
}  // namespace larkpost::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace larkpost::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const Decoded d = Decode(input);
  // Every refusal must carry a message, since callers show it.
  if (!d.status.ok()) FUZZ_CHECK(!d.status.message().empty(), "an error without a text");

  // The JSON parser used by the model skips a UTF-8 byte-order mark, so the model cannot judge
  // these inputs and only refusal is checked.
  if (size > 0 && bytes[0] == 0xEF) {
    // A byte-order mark, or a byte that starts no value: always refused.
    FUZZ_CHECK(!d.status.ok(), "a file beginning with 0xEF was accepted");
    return 0;
  }

  TreeBuilder tree;
  // With strict false the parse stops after the first value without looking at what follows,
  // matching a decoder that reads no further; comments stay syntax errors.
  const bool parsed = json::sax_parse(input.begin(), input.end(), &tree, json::input_format_t::json,
                                      /*strict=*/false,
                                      /*ignore_comments=*/false);
  if (!parsed || !tree.parsed_whole()) {
    FUZZ_CHECK(!d.status.ok(), "bad JSON accepted");
    // The refusal must use the fixed syntax-error wording, which keeps the file's own text out of
    // the message.
    FUZZ_CHECK(IsSyntaxError(d.status.message()), d.status.message());
    return 0;
  }

  Model model;
  model.Top(tree.root());
  // The rules across fields apply only when no single value failed, so a value error's message
  // always takes precedence.
  if (!model.failed && !model.config.SMTP.Password.empty() &&
      !model.config.SMTPPasswordFile.empty()) {
    model.failed = true;
    model.first = "smtp.password and smtp.password_file are both set";
  }
  if (const auto& o = model.config.SMTP.OAuth2; !model.failed && o.Enabled) {
    // Example: a token_url set with neither refresh_token_file nor client_secret_file makes this
    // true.
    const bool need_secret = !o.TokenURL.empty() && o.RefreshTokenFile.empty() &&
                             o.ClientSecretFile.empty();
    // The first matching test names the problem. With a password and a token_file both set, the
    // password message wins even though other tests would also match.
    const char* problem =
        !model.config.SMTP.Password.empty()   ? "smtp.oauth2 and smtp.password are both set"
        : !model.config.SMTPPasswordFile.empty() ? "smtp.oauth2 and smtp.password_file are both set"
        : !o.TokenFile.empty() && !o.TokenURL.empty()
            ? "smtp.oauth2.token_file and smtp.oauth2.token_url are both set"
        : o.TokenFile.empty() && o.TokenURL.empty()
            ? "smtp.oauth2 needs token_file (a token kept fresh by another tool) or token_url "
              "(the token request)"
        : !o.TokenURL.empty() && o.ClientID.empty()
            ? "smtp.oauth2.client_id is not set; the token request needs it"
        : need_secret ? "smtp.oauth2.client_secret_file is not set; without refresh_token_file "
                        "the token request uses the client_credentials grant, which needs it"
                      : nullptr;
    if (problem != nullptr) {
      model.failed = true;
      model.first = problem;
    }
  }
  // Like OAuth2, checked only when nothing before it has failed, so at most one of these messages
  // is recorded.
  if (const auto& m = model.config.SMIME; !model.failed && m.Enabled) {
    const char* problem =
        m.EncryptTo.empty() && m.SignCertificate.empty() && m.SignKeyFile.empty()
            ? "mail.smime is set but names neither encrypt_to nor sign_certificate"
        : m.SignCertificate.empty() && !m.SignKeyFile.empty()
            ? "mail.smime.sign_key_file is set without sign_certificate"
        : !m.SignCertificate.empty() && m.SignKeyFile.empty()
            ? "mail.smime.sign_certificate is set without sign_key_file"
            : nullptr;
    if (problem != nullptr) {
      model.failed = true;
      model.first = problem;
    }
  }
  // The record holds every good value, also after a value in error.
  FUZZ_CHECK(Describe(d.config) == Describe(model.config),
             Describe(d.config) + "\n  expected " + Describe(model.config));
  // Accepted input must decode with status ok, and only whole-record equality with the model has
  // been checked so far.
  if (!model.failed) {
    FUZZ_CHECK(d.status.ok(), d.status.message());
    // Nothing after the value was read: the value alone decodes the same.
    FUZZ_CHECK(d.consumed >= 0 && static_cast<size_t>(d.consumed) <= size, "");
    // For `{"smtp":{}}` followed by other bytes, a decoder that stopped after the closing brace
    // reports 11, and those 11 bytes alone must decode to the same record.
    const Decoded again = Decode(input.substr(0, static_cast<size_t>(d.consumed)));
    FUZZ_CHECK(again.status.ok() && Describe(again.config) == Describe(d.config),
               again.status.message());
    return 0;
  }

  // The decoder must refuse, and with exactly the model's first message, not just some error.
  FUZZ_CHECK(!d.status.ok(), "a value in error was accepted: " + model.first);
  FUZZ_CHECK(d.status.message() == model.first,
             d.status.message() + "\n  expected " + model.first);
  return 0;
}
