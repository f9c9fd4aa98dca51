// Fuzz target: the header fields the composer writes (mime/header_fields).
//
// Input: one byte choosing the field (taken modulo 4), then its text:
//   0  Subject: the text is the subject;
//   1  From: the text is the display name of a@example.com;
//   2  Content-Disposition: the text is the attachment's file name;
//   3  Content-Type: the text is the type and its parameters, split at NUL
//      bytes (inputs whose pieces are not printable ASCII without blanks and
//      ';', or longer than 900, are passed over: the media type table gives
//      no others).
// The invariants, for every field:
// - it ends with CR LF, and no line holds another CR or LF, or passes 998;
// - it is 7-bit;
// - every line after the first starts with a blank and holds more than
//   blanks, and the first holds more than the field's name and colon (no
//   fold right after the colon) unless the value is empty;
// - it reads back as the text: unfolded, the plain forms give it back as it
//   is (a quoted-string unquoted, RFC 2231 sections joined and
//   percent-decoded), and encoded-words (none longer than 75) decode to it,
//   joined without the blanks between them (RFC 2047 section 6.2).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_check.h"
#include "mime/address.h"
#include "mime/base64.h"
#include "mime/header_fields.h"

namespace larkpost::fuzz {
namespace {

constexpr std::string_view kBox = " <a@example.com>";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The field's lines, checked for what every field must be; `name` with its
// colon begins the first, which holds more unless `value_empty`.
std::vector<std::string_view> CheckedLines(std::string_view field, std::string_view name,
                                           bool value_empty) {
  FUZZ_CHECK(field.ends_with("\r\n"), field);
  std::vector<std::string_view> lines;
  std::string_view rest = field.substr(0, field.size() - 2);
  while (true) {
    const size_t end = rest.find("\r\n");
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos, line);
    FUZZ_CHECK(line.size() <= mime::kHeaderLineLimit, fmt::format("{} octets", line.size()));
    for (char c : line) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80, line);
    if (i > 0) {
      FUZZ_CHECK(line.starts_with(' '), line);
      FUZZ_CHECK(line.find_first_not_of(' ') != std::string_view::npos, "a line of blanks");
    }
  }
  const std::string head = fmt::format("{}: ", name);
  FUZZ_CHECK(lines[0].starts_with(head), lines[0]);
  if (!value_empty) FUZZ_CHECK(lines[0].size() > head.size(), "folded right after the colon");
  return lines;
}

std::string Unfolded(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::string_view line : lines) out += line;
  return out;
}

// `text`, a run of encoded-words separated by blanks, decoded and joined;
// nothing when it is anything else.
std::optional<std::string> DecodedWords(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    if (text.front() == ' ') {
      text.remove_prefix(1);
      continue;
    }
    if (!text.starts_with("=?UTF-8?") || text.size() < 12 || text[9] != '?') return std::nullopt;
    const char encoding = text[8];
    const size_t end = text.find("?=", 10);
    if (end == std::string_view::npos) return std::nullopt;
    FUZZ_CHECK(end + 2 <= 75, fmt::format("an encoded-word of {} characters", end + 2));
    const std::string_view payload = text.substr(10, end - 10);
    if (encoding == 'B') {
      base::Result<std::string> bytes = mime::DecodeBase64(payload);
      if (!bytes.ok()) return std::nullopt;
      out += *bytes;
    } else if (encoding == 'Q') {
      for (size_t i = 0; i < payload.size(); ++i) {
        if (payload[i] == '=') {
          if (i + 2 >= payload.size()) return std::nullopt;
          const int hi = HexValue(payload[i + 1]), lo = HexValue(payload[i + 2]);
          if (hi < 0 || lo < 0) return std::nullopt;
          out += static_cast<char>(hi * 16 + lo);
          i += 2;
        } else {
          out += payload[i] == '_' ? ' ' : payload[i];
        }
      }
    } else {
      return std::nullopt;
    }
    text.remove_prefix(end + 2);
  }
  return out;
}

// The content of the quoted-string `text`; nothing when it is not one.
std::optional<std::string> Unquoted(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\') {
      if (i + 2 >= text.size()) return std::nullopt;
      ++i;
    } else if (text[i] == '"') {
      return std::nullopt;
    }
    out += text[i];
  }
  return out;
}

std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

void CheckSubject(std::string_view subject) {
  const std::string field = mime::subjectField(subject);
  const std::string value = Unfolded(CheckedLines(field, "Subject", subject.empty()))
                                .substr(std::string_view("Subject: ").size());
  if (value.starts_with("=?UTF-8?")) {
    const std::optional<std::string> decoded = DecodedWords(value);
    FUZZ_CHECK(decoded.has_value(), value);
    FUZZ_CHECK(*decoded == subject, "the encoded subject decodes to another text");
  } else {
    FUZZ_CHECK(value == subject, "the plain subject unfolds to another text");
  }
}

void CheckDisplayName(std::string_view name) {
  mime::Mailbox box;
  box.display_name = name;
  box.local_part = "a";
  box.domain = "example.com";
  const std::string field = mime::mailboxListField("From", std::span(&box, 1));
  std::string value =
      Unfolded(CheckedLines(field, "From", false)).substr(std::string_view("From: ").size());
  if (name.empty()) {
    FUZZ_CHECK(value == "a@example.com", value);
    return;
  }
  FUZZ_CHECK(value.ends_with(kBox), value);
  value.resize(value.size() - kBox.size());
  std::optional<std::string> read;
  if (value.starts_with("=?UTF-8?")) {
    read = DecodedWords(value);
  } else if (value.starts_with('"')) {
    read = Unquoted(value);
  } else {
    read = value;
  }
  FUZZ_CHECK(read.has_value(), value);
  FUZZ_CHECK(*read == name, "the display name reads back as another text");
}

void CheckFileName(std::string_view file_name) {
  const std::string field = mime::attachmentDispositionField(file_name);
  const std::string value = Unfolded(CheckedLines(field, "Content-Disposition", false));
  constexpr std::string_view kHead = "Content-Disposition: attachment; ";
  FUZZ_CHECK(value.starts_with(kHead), value);
  std::string_view param = std::string_view(value).substr(kHead.size());
  std::optional<std::string> read;
  if (param.starts_with("filename=")) {
    read = Unquoted(param.substr(9));
  } else if (param.starts_with("filename*=UTF-8''")) {
    read = PercentDecoded(param.substr(17));
  } else {
    // filename*0*=UTF-8''...; filename*1*=...; ...
    std::string joined;
    for (int section = 0; !param.empty(); ++section) {
      std::string head = fmt::format("filename*{}*={}", section, section == 0 ? "UTF-8''" : "");
      FUZZ_CHECK(param.starts_with(head), param);
      param.remove_prefix(head.size());
      const size_t end = param.find("; ");
      joined += param.substr(0, end);
      param = end == std::string_view::npos ? std::string_view() : param.substr(end + 2);
    }
    read = PercentDecoded(joined);
  }
  FUZZ_CHECK(read.has_value(), value);
  FUZZ_CHECK(*read == file_name, "the file name reads back as another name");
}

void CheckContentType(std::string_view text) {
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    const size_t end = text.find('\0', start);
    pieces.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string joined;
  for (const std::string& piece : pieces) {
    if (piece.empty() || piece.size() > 900) return;
    for (char c : piece) {
      if (c <= ' ' || c > '~' || c == ';') return;
    }
    joined += (joined.empty() ? "" : "; ") + piece;
  }
  const std::string field = mime::contentTypeField(pieces);
  const std::vector<std::string_view> lines = CheckedLines(field, "Content-Type", false);
  FUZZ_CHECK(lines[0].starts_with("Content-Type: " + pieces[0]), lines[0]);
  FUZZ_CHECK(Unfolded(lines) == "Content-Type: " + joined, field);
}

}  // namespace
}  // namespace larkpost::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkpost::fuzz;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      CheckSubject(text);
      break;
    case 1:
      CheckDisplayName(text);
      break;
    case 2:
      CheckFileName(text);
      break;
    default:
      CheckContentType(text);
      break;
  }
  return 0;
}
