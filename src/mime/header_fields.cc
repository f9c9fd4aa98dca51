// Folding, RFC 2047 encoded-words and RFC 2231 parameter values for the
// header fields the composer writes.

#include "mime/header_fields.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "mime/base64.h"

namespace larkpost::mime {
namespace {

// `marker` and the byte's two upper-case hex digits: "=C3" or "%C3".
void AppendEscaped(std::string& out, char marker, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += marker;
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// RFC 2047 section 2: no line holding an encoded-word passes 76 characters.
constexpr size_t kEncodedLineLength = 76;
constexpr std::string_view kQPrefix = "=?UTF-8?Q?";
constexpr std::string_view kBPrefix = "=?UTF-8?B?";
constexpr std::string_view kWordSuffix = "?=";
constexpr std::string_view kSubject = "Subject:";

bool IsPrintableAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// The length of the unit at text[pos]: a whole UTF-8 sequence (its lead byte
// and the continuation bytes it announces, when they are there), else one
// byte. Units are what encoded-words and parameter sections never split.
size_t UnitLength(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  size_t len = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
  if (lead >= 0xF5) len = 1;
  if (pos + len > text.size()) return 1;
  for (size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

// Builds one field from pieces separated by blanks: a piece goes on the
// current line while that stays within kHeaderLineGoal (or holds no piece
// yet), else on a new line, whose leading blank is the folding white space.
// The first piece always goes on the field's first line, however long: RFC
// 5322 would allow folding right after the colon, but filters and scripts
// that read a field's first line would find it empty. Pieces are never
// longer than what a line holds (kHeaderLineLimit) after the field's name.
class FoldedField {
 public:
  explicit FoldedField(std::string_view name) : text_(name) { text_ += ':'; }

  // `goal`: the longest the line may grow with this piece; kEncodedLineLength
  // for an encoded-word.
  void Add(std::string_view piece, size_t goal = kHeaderLineGoal) {
    if (pieces_on_line_ > 0 && text_.size() - line_start_ + 1 + piece.size() > goal) {
      text_ += "\r\n";
      line_start_ = text_.size();
      pieces_on_line_ = 0;
    }
    text_ += ' ';
    text_.append(piece);
    ++pieces_on_line_;
  }

  std::string Finish() && {
    text_ += "\r\n";
    return std::move(text_);
  }

 private:
  std::string text_;
  size_t line_start_ = 0;
  size_t pieces_on_line_ = 0;
};

// --- Subject ---------------------------------------------------------------

// The subject folded before blanks, or nothing when some line would still
// pass kHeaderLineLimit. A fold goes before the first blank of a run that a
// non-blank follows, so no line is blanks alone and unfolding (removing the
// CR LF) gives the subject back exactly.
std::optional<std::string> FoldedPlainSubject(std::string_view subject) {
  std::string out(kSubject);
  out += ' ';
  size_t line_length = out.size();
  size_t longest = 0;
  size_t start = 0;
  while (start < subject.size()) {
    // The token runs to the next fold point: a blank after a non-blank with
    // a non-blank somewhere after it.
    size_t end = start + 1;
    while (end < subject.size()) {
      if (subject[end] == ' ' && subject[end - 1] != ' ' &&
          subject.find_first_not_of(' ', end) != std::string_view::npos) {
        break;
      }
      ++end;
    }
    const size_t length = end - start;
    if (start > 0 && line_length + length > kHeaderLineGoal) {
      longest = std::max(longest, line_length);
      out += "\r\n";
      line_length = 0;
    }
    out.append(subject.substr(start, length));
    line_length += length;
    start = end;
  }
  if (std::max(longest, line_length) > kHeaderLineLimit) return std::nullopt;
  out += "\r\n";
  return out;
}

// RFC 2047 section 5 (3): the characters a Q-encoded word may carry as they
// are anywhere in a header; the blank becomes '_'.
bool IsQLiteral(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
         c == '*' || c == '+' || c == '-' || c == '/';
}

size_t QLength(std::string_view bytes) {
  size_t n = 0;
  for (char c : bytes) n += IsQLiteral(static_cast<unsigned char>(c)) || c == ' ' ? 1 : 3;
  return n;
}

size_t BLength(size_t bytes) { return (bytes + 2) / 3 * 4; }

void AppendQ(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (IsQLiteral(b)) {
      out += c;
    } else if (c == ' ') {
      out += '_';
    } else {
      AppendEscaped(out, '=', b);
    }
  }
}

// `text` as UTF-8 encoded-words, Q or B, whichever is shorter for the whole
// text, each filled with whole units: the first at most `first_room`
// characters long, the others at most `room`. Adjacent encoded-words are
// joined without a blank when decoded (RFC 2047 section 6.2), so the folding
// blanks between them add nothing. The Q form keeps to the characters RFC
// 2047 section 5 (3) allows in a phrase, so a word serves in any header.
std::vector<std::string> EncodedWords(std::string_view text, size_t first_room, size_t room) {
  const bool q = QLength(text) <= BLength(text.size());
  const std::string_view prefix = q ? kQPrefix : kBPrefix;
  const size_t overhead = prefix.size() + kWordSuffix.size();
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    const size_t fill = (words.empty() ? first_room : room) - overhead;
    size_t end = start;
    size_t length = 0;
    while (end < text.size()) {
      const size_t unit = UnitLength(text, end);
      const size_t next = q ? length + QLength(text.substr(end, unit)) : BLength(end + unit - start);
      if (next > fill && end > start) break;
      length = next;
      end += unit;
    }
    std::string word(prefix);
    const std::string_view bytes = text.substr(start, end - start);
    if (q) {
      AppendQ(word, bytes);
    } else {
      word += EncodeBase64(bytes);
    }
    word += kWordSuffix;
    words.push_back(std::move(word));
    start = end;
  }
  return words;
}

// The whole subject as encoded-words, one per line of at most 76 characters.
std::string EncodedSubject(std::string_view subject) {
  std::string out(kSubject);
  const std::vector<std::string> words =
      EncodedWords(subject, kEncodedLineLength - kSubject.size() - 1, kEncodedLineLength - 1);
  for (size_t i = 0; i < words.size(); ++i) {
    out += i == 0 ? " " : "\r\n ";
    out += words[i];
  }
  out += "\r\n";
  return out;
}

// --- Addresses ---------------------------------------------------------------

// The pieces of the display name `name` written plainly, none longer than
// `room`: its words as atoms when it is words of atext, else a
// quoted-string cut at single blanks inside it (unfolding gives the blank
// back, RFC 5322 section 3.2.4; a cut only at a single blank between two
// other characters, so no line ends in a blank or holds blanks alone).
// Nothing when the name cannot go plainly (not ASCII, control characters,
// text that looks like an encoded-word) or a piece would be too long.
std::optional<std::vector<std::string>> PlainNamePieces(std::string_view name, size_t room) {
  if (!IsPrintableAscii(name) || name.find("=?") != std::string_view::npos) return std::nullopt;
  std::vector<std::string> pieces;
  if (IsAtomPhrase(name)) {
    for (size_t start = 0; start <= name.size();) {
      const size_t blank = std::min(name.find(' ', start), name.size());
      pieces.emplace_back(name.substr(start, blank - start));
      start = blank + 1;
    }
  } else {
    const std::string quoted = QuotedString(name);
    size_t start = 0;
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
      if (quoted[i] == ' ' && quoted[i - 1] != ' ' && quoted[i + 1] != ' ') {
        pieces.push_back(quoted.substr(start, i - start));
        start = i + 1;
      }
    }
    pieces.push_back(quoted.substr(start));
  }
  for (const std::string& piece : pieces) {
    if (piece.size() > room) return std::nullopt;
  }
  return pieces;
}

// Adds `box` to `field`: its display name as atoms or a quoted-string
// (PlainNamePieces, each within `room`), else as encoded-words, then the bare
// address in angle brackets; `last` tells whether a comma follows. A name
// that fits one encoded-word gets one: readers disagree on the blank
// between two adjacent encoded-words in a name, which RFC 2047 section 6.2
// says to ignore and Python's email package keeps. A longer one (even one
// without blanks, too long for any line) goes as several.
void AddMailbox(FoldedField& field, const Mailbox& box, bool last, size_t room) {
  const std::string separator = last ? "" : ",";
  if (box.display_name.empty()) {
    field.Add(box.address() + separator);
    return;
  }
  const std::string_view name = box.display_name;
  if (std::optional<std::vector<std::string>> pieces = PlainNamePieces(name, room)) {
    for (const std::string& piece : *pieces) field.Add(piece);
  } else {
    // The longest field name here is "From:"; every word fits a line after it.
    const size_t word_room = kEncodedLineLength - std::string_view("From: ").size();
    for (const std::string& word : EncodedWords(name, word_room, word_room)) {
      field.Add(word, kEncodedLineLength);
    }
  }
  // Appended piece by piece: GCC 12 takes "<" + text for an overlapping
  // copy (-Wrestrict) in optimized builds.
  std::string bracketed(1, '<');
  bracketed += box.address();
  bracketed += '>';
  bracketed += separator;
  field.Add(bracketed);
}

// --- File names --------------------------------------------------------------

// RFC 2231 attribute-char: printable ASCII except blank, '*', '\'', '%' and
// the RFC 2045 tspecials.
bool IsAttributeChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string PercentEncoded(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (IsAttributeChar(b)) {
      out += c;
    } else {
      AppendEscaped(out, '%', b);
    }
  }
  return out;
}

// Adds `name` as RFC 2231 sections filename*0*=UTF-8''..., filename*1*=...,
// each on a line of at most kHeaderLineGoal characters with its ';'.
void AddFileNameSections(FoldedField& field, std::string_view name) {
  size_t start = 0;
  for (int section = 0; start < name.size(); ++section) {
    std::string piece = fmt::format("filename*{}*={}", section, section == 0 ? "UTF-8''" : "");
    // The line: a folding blank, the piece, its encoded bytes and a ';'.
    const size_t room = kHeaderLineGoal - 1 - piece.size() - 1;
    std::string encoded;
    size_t end = start;
    while (end < name.size()) {
      const size_t unit = UnitLength(name, end);
      std::string next = PercentEncoded(name.substr(end, unit));
      if (encoded.size() + next.size() > room && end > start) break;
      encoded += next;
      end += unit;
    }
    piece += encoded;
    if (end < name.size()) piece += ';';
    field.Add(piece);
    start = end;
  }
}

}  // namespace

std::string subjectField(std::string_view subject) {
  // A reader drops the blanks that begin an unstructured value, and a
  // transport may drop those that end a line; inside an encoded-word both
  // are text.
  const bool blank_at_edge = !subject.empty() && (subject.front() == ' ' || subject.back() == ' ');
  if (IsPrintableAscii(subject) && subject.find("=?") == std::string_view::npos &&
      !blank_at_edge) {
    if (std::optional<std::string> plain = FoldedPlainSubject(subject)) return std::move(*plain);
  }
  return EncodedSubject(subject);
}

std::string mailboxListField(std::string_view name, std::span<const Mailbox> mailboxes) {
  // RFC 5322 section 3.4: an empty group stands where no address is shown.
  if (mailboxes.empty()) return fmt::format("{}: undisclosed-recipients:;\r\n", name);
  FoldedField field(name);
  // A piece of a plain name fits the first line, after "<name>: ".
  const size_t room = kHeaderLineLimit - name.size() - 2;
  for (size_t i = 0; i < mailboxes.size(); ++i) {
    AddMailbox(field, mailboxes[i], i + 1 == mailboxes.size(), room);
  }
  return std::move(field).Finish();
}

std::string attachmentDispositionField(std::string_view file_name) {
  FoldedField field("Content-Disposition");
  field.Add("attachment;");
  // A parameter that fits a line of its own after the folding blank.
  auto fits = [](const std::string& param) { return 1 + param.size() <= kHeaderLineGoal; };
  // A name that holds "=?" would be taken for an encoded-word by readers
  // that decode them in parameters too.
  if (IsPrintableAscii(file_name) && file_name.find("=?") == std::string_view::npos) {
    if (std::string param = "filename=" + QuotedString(file_name); fits(param)) {
      field.Add(param);
      return std::move(field).Finish();
    }
  }
  if (std::string param = "filename*=UTF-8''" + PercentEncoded(file_name); fits(param)) {
    field.Add(param);
  } else {
    AddFileNameSections(field, file_name);
  }
  return std::move(field).Finish();
}

std::string contentTypeField(std::span<const std::string> pieces) {
  FoldedField field("Content-Type");
  for (size_t i = 0; i < pieces.size(); ++i) {
    field.Add(i + 1 < pieces.size() ? pieces[i] + ";" : pieces[i]);
  }
  return std::move(field).Finish();
}

}  // namespace larkpost::mime
