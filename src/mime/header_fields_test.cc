// Tests of the header fields: exact forms for the common cases, and line
// lengths, folding and encoded-word limits for the long ones. How mail
// readers decode them is tested in message_parse_test.cc.

#include "mime/header_fields.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "mime/base64.h"

namespace larkpost::mime {
namespace {

// The lines of `field`, which must end with CR LF.
std::vector<std::string> Lines(const std::string& field) {
  // Text after the last CR LF never becomes a line, so a field missing its final CR LF fails here
  // and also loses its tail from the result.
  EXPECT_TRUE(field.ends_with("\r\n")) << field;
  std::vector<std::string> lines;
  size_t start = 0;
  // Each pass takes the text up to the next CR LF and resumes two bytes past it, so "A\r\n B\r\n"
  // gives "A" and " B".
  for (size_t end; (end = field.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(field.substr(start, end - start));
  }
  return lines;
}

// The field with its folds undone (RFC 5322 section 2.2.3) and its final
// CR LF removed.
std::string Unfolded(const std::string& field) {
  std::string out;
  // Joining the lines with nothing between them undoes a fold, because each continuation keeps the
  // blank it began with: "To: a,\r\n b" becomes "To: a, b".
  for (const std::string& line : Lines(field)) out += line;
  return out;
}

// Every line within `limit`, no CR or LF inside a line, every continuation
// starting with a blank and holding more than blanks.
void ExpectWellFolded(const std::string& field, size_t limit) {
  std::vector<std::string> lines = Lines(field);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_LE(lines[i].size(), limit);
    // Lines() has already cut at each CR LF, so this catches a lone CR or LF left inside a line.
    EXPECT_EQ(lines[i].find_first_of("\r\n"), std::string::npos);
    if (i > 0) {
      // Only a space is accepted as the first byte here, not a tab.
      EXPECT_EQ(lines[i][0], ' ');
      // Rejects a continuation made only of spaces or tabs.
      EXPECT_NE(lines[i].find_first_not_of(" \t"), std::string::npos);
    }
  }
}

// An empty string when `times` is zero.
std::string Repeat(const std::string& unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Each case is the whole field, CR LF included. Plain text goes as it is. Blanks at either end,
// control bytes, non-ASCII bytes and text shaped like an encoded-word go as one UTF-8
// encoded-word. The case names say Q or B is chosen by which is shorter. "Café" is 9 characters in
// Q ("Caf=C3=A9") and 8 in B ("Q2Fmw6k="), so B is expected. The 17 bytes of the Nightly subject
// come to 24 characters in either encoding, and that tie expects Q.
TEST(SubjectField, ExactForms) {
  struct Case {
    const char* name;
    std::string subject;
    std::string field;
  } cases[] = {
      {"plain ASCII as it is", "Monthly report", "Subject: Monthly report\r\n"},
      {"empty", "", "Subject: \r\n"},
      {"blanks inside kept as they are", "two  blanks", "Subject: two  blanks\r\n"},
      {"blanks at either end encoded", "  two  blanks ", "Subject: =?UTF-8?Q?__two__blanks_?=\r\n"},
      {"only blanks", "   ", "Subject: =?UTF-8?Q?___?=\r\n"},
      {"Q when shorter (a tie included)", "Nightly export \xE2\x9C\x93",
       "Subject: =?UTF-8?Q?Nightly_export_=E2=9C=93?=\r\n"},
      {"B when shorter", "Caf\xC3\xA9", "Subject: =?UTF-8?B?Q2Fmw6k=?=\r\n"},
      {"a tab is not printable", "a\tb", "Subject: =?UTF-8?B?YQli?=\r\n"},
      {"line breaks only ever encoded", "a\r\nBcc: x",
       "Subject: =?UTF-8?B?YQ0KQmNjOiB4?=\r\n"},
      {"text that looks encoded is encoded", "=?x?=", "Subject: =?UTF-8?B?PT94Pz0=?=\r\n"},
      {"bytes that are not UTF-8 kept", "caf\xE9", "Subject: =?UTF-8?Q?caf=E9?=\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The field is compared whole, so any extra blank, fold or missing CR LF fails the case.
    EXPECT_EQ(subjectField(c.subject), c.field);
  }
}

// In the case of the long word, 9 is the length of "Subject: ", so the limit lets the 300-letter
// word stand whole on a line instead of being cut.
TEST(SubjectField, LongPlainSubjectsFoldBeforeBlanks) {
  struct Case {
    const char* name;
    std::string subject;
    size_t limit;
  } cases[] = {
      {"words", Repeat("export of the night ", 20) + "end", kHeaderLineGoal},
      {"runs of blanks", Repeat("word   ", 40) + "x", kHeaderLineGoal},
      {"a word longer than a line", "see " + std::string(300, 'u') + " and more", 9 + 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string field = subjectField(c.subject);
    ExpectWellFolded(field, c.limit);
    // More than one line, so each case must actually fold.
    EXPECT_GT(Lines(field).size(), 1u);
    // The unfolded field must equal the subject exactly. Each fold therefore went before a blank
    // already in the subject, with none added or dropped.
    EXPECT_EQ(Unfolded(field), "Subject: " + c.subject);
  }
  // A run too long for any line is encoded instead, within 76 per line.
  std::string field = subjectField(std::string(1200, 'x'));
  ExpectWellFolded(field, 76);
  EXPECT_TRUE(field.starts_with("Subject: =?UTF-8?Q?xxx")) << field;
}

// The three subjects are long enough to need several encoded-words. Each word is decoded
// separately to check where the bytes were cut.
TEST(SubjectField, EncodedWordsNeverSplitACharacter) {
  // CJK (3 bytes) in B, an emoji (4 bytes) in B, accents (2 bytes) in Q.
  for (const std::string& subject :
       {Repeat("\xE6\x9C\x88\xE6\xAC\xA1\xE5\xA0\xB1\xE5\x91\x8A", 30),
        Repeat("\xF0\x9F\x93\x8E", 40), Repeat("Resume r\xC3\xA9sum\xC3\xA9 ", 12)}) {
    std::string field = subjectField(subject);
    ExpectWellFolded(field, 76);
    std::string decoded;
    // Group 1 is the encoding letter and group 2 the encoded text. A '?' ends the text, so a word
    // with '?' inside its text would not match.
    const std::regex word(R"(=\?UTF-8\?([BQ])\?([^?]*)\?=)");
    for (const std::string& line : Lines(field)) {
      std::smatch m;
      // regex_search takes only the first word of a line, so this expects one encoded-word per
      // line.
      ASSERT_TRUE(std::regex_search(line, m, word)) << line;
      // 75 characters is the RFC 2047 limit for one encoded-word.
      EXPECT_LE(m[0].length(), 75);
      std::string bytes;
      if (m[1] == "B") {
        base::Result<std::string> b = DecodeBase64(m[2].str());
        ASSERT_TRUE(b.ok());
        bytes = *b;
      } else {
        // Q decoding: "=XY" is one byte in hex and '_' is a space, so "caf=E9" gives the four
        // bytes "caf\xE9".
        const std::string q = m[2].str();
        for (size_t i = 0; i < q.size(); ++i) {
          if (q[i] == '=') {
            // Reads the two hex digits after '='. The i += 2 then skips them, and the loop's ++i
            // moves past the last one.
            bytes += static_cast<char>(std::stoi(q.substr(i + 1, 2), nullptr, 16));
            i += 2;
          } else {
            bytes += q[i] == '_' ? ' ' : q[i];
          }
        }
      }
      // Each word starts with a lead byte and ends after a whole character.
      ASSERT_FALSE(bytes.empty());
      // A byte of the form 10xxxxxx (masked 0x80) continues a character, so a word must not begin
      // with one.
      EXPECT_NE(static_cast<unsigned char>(bytes.front()) & 0xC0, 0x80) << line;
      size_t last_lead = bytes.size();
      // Walks back over the continuation bytes to the lead byte of the last character. If every
      // byte were a continuation, this stops at 0.
      while (last_lead > 0 && (static_cast<unsigned char>(bytes[--last_lead]) & 0xC0) == 0x80) {
      }
      const auto lead = static_cast<unsigned char>(bytes[last_lead]);
      // The character length that the lead byte announces. With the emoji bytes F0 9F 93 8E, the
      // lead 0xF0 wants 4, so the word must end exactly 4 bytes after it.
      const size_t want = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      EXPECT_EQ(bytes.size() - last_lead, want) << line;
      decoded += bytes;
    }
    // Words are joined with nothing between them, so any byte added, lost or repeated across a cut
    // shows up here.
    EXPECT_EQ(decoded, subject);
  }
}

// A text that does not parse is reported and left out, so the list can come out shorter than
// `texts`.
std::vector<Mailbox> Mailboxes(const std::vector<std::string>& texts) {
  std::vector<Mailbox> boxes;
  for (const std::string& text : texts) {
    base::Result<Mailbox> box = ParseMailbox(text);
    EXPECT_TRUE(box.ok()) << text;
    if (box.ok()) boxes.push_back(*box);
  }
  return boxes;
}

TEST(MailboxListField, NamesQuotedOrEncodedAsNeededAndFoldedAfterCommas) {
  std::vector<std::string> six;
  // Each address is 23 characters, so "To: " plus three addresses, two ", " and the last comma
  // make 4 + 69 + 4 + 1 = 78. The fourth address then goes to a second line of 74.
  for (int i = 1; i <= 6; ++i) six.push_back("recipient-" + std::to_string(i) + "@example.org");
  struct Case {
    const char* name;
    std::vector<std::string> mailboxes;
    std::string field;
  } cases[] = {
      {"none: the empty group", {}, "To: undisclosed-recipients:;\r\n"},
      {"one", {"a@example.com"}, "To: a@example.com\r\n"},
      {"two", {"a@example.com", "b@example.com"}, "To: a@example.com, b@example.com\r\n"},
      {"folded at 78", six,
       "To: recipient-1@example.org, recipient-2@example.org, recipient-3@example.org,\r\n"
       " recipient-4@example.org, recipient-5@example.org, recipient-6@example.org\r\n"},
      {"atoms stay as they are", {"Exports  Robot <exports@example.com>", "<b@example.com>"},
       "To: Exports Robot <exports@example.com>, b@example.com\r\n"},
      {"a period or a comma is quoted",
       {"Anna A. <anna@example.com>", "\"Last, First\" <x@example.com>"},
       "To: \"Anna A.\" <anna@example.com>, \"Last, First\" <x@example.com>\r\n"},
      {"quotes and backslashes escaped", {"\"say \\\"hi\\\" \\\\o/\" <a@example.com>"},
       "To: \"say \\\"hi\\\" \\\\o/\" <a@example.com>\r\n"},
      {"not ASCII: an encoded-word, the domain in A-labels",
       {"J\xC3\xB6rg M\xC3\xBCller <j@b\xC3\xBC" "cher.example>"},
       "To: =?UTF-8?B?SsO2cmcgTcO8bGxlcg==?= <j@xn--bcher-kva.example>\r\n"},
      {"looks like an encoded-word", {"\"=?utf-8?q?x?=\" <a@example.com>"},
       "To: =?UTF-8?B?PT91dGYtOD9xP3g/PQ==?= <a@example.com>\r\n"},
      {"a long quoted-string folds at a blank inside it",
       {"\"" + Repeat("Dr. Long, Name ", 6) + "\" <a@example.com>"},
       "To: \"Dr. Long, Name Dr. Long, Name Dr. Long, Name Dr. Long, Name Dr. Long,\r\n"
       " Name Dr. Long, Name \" <a@example.com>\r\n"},
      {"a UTF-8 local part goes as it is", {"j\xC3\xB6rg@example.de"},
       "To: j\xC3\xB6rg@example.de\r\n"},
      {"a local part that needs quotes", {"\"john doe\"@example.com"},
       "To: \"john doe\"@example.com\r\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mailboxListField("To", Mailboxes(c.mailboxes)), c.field);
  }
  // 300 copies cannot fit on one line, so the field must fold many times and still stay within
  // kHeaderLineGoal.
  std::vector<std::string> many(300, "Some One <someone@example.com>");
  std::string field = mailboxListField("Cc", Mailboxes(many));
  ExpectWellFolded(field, kHeaderLineGoal);
  // Unfolding must give back ", " between every pair. Folds go between a comma and its blank, and
  // never inside a mailbox.
  EXPECT_EQ(Unfolded(field), "Cc: " + Repeat("Some One <someone@example.com>, ", 299) +
                                 "Some One <someone@example.com>");
  // A long name that is not ASCII: encoded-words on lines of at most 76.
  field = mailboxListField(
      "From", Mailboxes({Repeat("N\xC3\xA4me ", 30) + "<a@example.com>"}));
  ExpectWellFolded(field, 76);
  EXPECT_GT(Lines(field).size(), 2u);
}

// The text of the encoded-words of `field`, decoded and joined as RFC 2047
// section 6.2 says (no blank between adjacent words).
std::string DecodedWords(const std::string& field) {
  std::string decoded;
  const std::regex word(R"(=\?UTF-8\?([BQ])\?([^?]*)\?=)");
  // The iterator finds words across all lines and the text between them is skipped, so blanks and
  // CR LF between adjacent words vanish.
  for (auto m = std::sregex_iterator(field.begin(), field.end(), word); m != std::sregex_iterator();
       ++m) {
    const std::string text = (*m)[2].str();
    if ((*m)[1] == "B") {
      base::Result<std::string> bytes = DecodeBase64(text);
      EXPECT_TRUE(bytes.ok()) << text;
      // A B text that fails to decode is reported and adds nothing, so the comparison that follows
      // fails as well.
      if (bytes.ok()) decoded += *bytes;
      continue;
    }
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '=') {
        decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += text[i] == '_' ? ' ' : text[i];
      }
    }
  }
  return decoded;
}

// A display name goes plainly while each of its words (or each part of its
// quoted-string between single blanks) fits a line of 998 after the field's
// name; one that cannot goes as encoded-words on lines of 76, however long.
// Either way the first line holds the first piece.
TEST(MailboxListField, NamesTooLongForALineGoAsEncodedWords) {
  struct Case {
    const char* name;
    std::string display_name;
    bool encoded;
    size_t longest_line;
  } cases[] = {
      {"2,000 characters without blanks", std::string(2000, 'x'), true, 76},
      {"a quoted-string without single blanks", Repeat("a.  b", 400), true, 76},
      {"a word that fills the first line", std::string(998 - 6, 'w'), false, 998},
      {"a word one longer", std::string(998 - 5, 'w'), true, 76},
      {"many short words", Repeat("Word ", 400) + "end", false, 78},
      {"a quoted-string of many words", Repeat("Dr. Long, Name ", 100) + "end", false, 78},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mailbox box;
    box.display_name = c.display_name;
    box.local_part = "a";
    box.domain = "example.com";
    // std::span over the single Mailbox, so the list holds one entry.
    const std::string field = mailboxListField("From", std::span(&box, 1));
    ExpectWellFolded(field, c.longest_line);
    const std::vector<std::string> lines = Lines(field);
    ASSERT_GT(lines.size(), 1u);
    // The first line holds more than "From: " and one character, so the field does not fold
    // straight after the colon.
    EXPECT_GT(lines[0].size(), std::string("From: ").size() + 1) << "folded after the colon";
    EXPECT_TRUE(field.ends_with(" <a@example.com>\r\n")) << lines.back();
    if (c.encoded) {
      EXPECT_TRUE(field.starts_with("From: =?UTF-8?")) << lines[0];
      EXPECT_EQ(DecodedWords(field), c.display_name);
    } else {
      // A plainly sent name contains no "=?" anywhere in the field.
      EXPECT_EQ(field.find("=?"), std::string::npos);
    }
  }
}

// A name too long for a quoted-string on a line of its own is split into RFC 2231 sections. "
// filename*0*=UTF-8''" is 20 characters, so 57 b's and the ';' end the first section at 78. The
// remaining 10 of the 67 go in section 1.
TEST(AttachmentDispositionField, QuotedStringWhenPlainElseRfc2231) {
  const std::string max_first_line(34, 'a');  // the quoted form's line is 78 long
  const std::string max_own_line(66, 'b');    // " filename=\"...\"" is 78 long
  struct Case {
    const char* name;
    std::string file_name;
    std::string field;
  } cases[] = {
      {"plain", "report.csv", "Content-Disposition: attachment; filename=\"report.csv\"\r\n"},
      {"quote and backslash escaped", "say \"hi\" \\o/.csv",
       "Content-Disposition: attachment; filename=\"say \\\"hi\\\" \\\\o/.csv\"\r\n"},
      {"fills the first line", max_first_line,
       "Content-Disposition: attachment; filename=\"" + max_first_line + "\"\r\n"},
      {"one more goes to a line of its own", max_first_line + "a",
       "Content-Disposition: attachment;\r\n filename=\"" + max_first_line + "a\"\r\n"},
      {"fills its own line", max_own_line,
       "Content-Disposition: attachment;\r\n filename=\"" + max_own_line + "\"\r\n"},
      {"looks like an encoded-word", "=?utf-8?q?x?=Z",
       "Content-Disposition: attachment; filename*=UTF-8''%3D%3Futf-8%3Fq%3Fx%3F%3DZ\r\n"},
      {"tab", "tab\there.csv", "Content-Disposition: attachment; filename*=UTF-8''tab%09here.csv\r\n"},
      {"UTF-8", "caf\xC3\xA9 1.csv",
       "Content-Disposition: attachment; filename*=UTF-8''caf%C3%A9%201.csv\r\n"},
      {"Latin-1 bytes", "caf\xE9.csv",
       "Content-Disposition: attachment; filename*=UTF-8''caf%E9.csv\r\n"},
      {"zero-width space", "zero\xE2\x80\x8Bwidth.csv",
       "Content-Disposition: attachment; filename*=UTF-8''zero%E2%80%8Bwidth.csv\r\n"},
      {"too long to quote", max_own_line + "b",
       "Content-Disposition: attachment;\r\n filename*0*=UTF-8''" + std::string(57, 'b') +
           ";\r\n filename*1*=" + std::string(10, 'b') + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attachmentDispositionField(c.file_name), c.field);
  }
}

TEST(AttachmentDispositionField, LongNamesAreNumberedSectionsOfWholeCharacters) {
  // 70 three-byte characters plus ".csv", 100 pairs of 'x' and a two-byte 'é', and 300 bytes of
  // 0xFF that are not UTF-8. All must be percent-encoded across several sections.
  for (const std::string& name :
       {Repeat("\xE5\xA0\xB1", 70) + ".csv", Repeat("x\xC3\xA9", 100), Repeat("\xFF", 300)}) {
    std::string field = attachmentDispositionField(name);
    ExpectWellFolded(field, kHeaderLineGoal);
    std::vector<std::string> lines = Lines(field);
    ASSERT_GT(lines.size(), 2u);
    // The disposition stands alone on the first line, and every section follows on a line of its
    // own.
    EXPECT_EQ(lines[0], "Content-Disposition: attachment;");
    std::string joined;
    for (size_t i = 1; i < lines.size(); ++i) {
      // Sections are numbered from 0 in line order. Only section 0 carries the charset and the
      // empty language ("UTF-8''").
      std::string head = " filename*" + std::to_string(i - 1) + "*=" + (i == 1 ? "UTF-8''" : "");
      ASSERT_TRUE(lines[i].starts_with(head)) << lines[i];
      std::string value = lines[i].substr(head.size());
      // Every section but the last ends with the ';' that separates parameters.
      if (i + 1 < lines.size()) {
        ASSERT_TRUE(value.ends_with(";"));
        value.pop_back();
      }
      // A section never starts inside a character.
      ASSERT_FALSE(value.starts_with("%8") || value.starts_with("%9") ||
                   value.starts_with("%A") || value.starts_with("%B"))
          << lines[i];
      joined += value;
    }
    std::string decoded;
    // Percent decoding of the joined sections. Any byte not written as %XY goes as it is.
    for (size_t i = 0; i < joined.size(); ++i) {
      if (joined[i] == '%') {
        decoded += static_cast<char>(std::stoi(joined.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += joined[i];
      }
    }
    // The decoded bytes must equal the name, 0xFF bytes included, so nothing was lost or doubled
    // at the section cuts.
    EXPECT_EQ(decoded, name);
  }
}

TEST(ContentTypeField, JoinsParametersAndFoldsLongOnes) {
  // 60 letters in quotes make this parameter 67 characters long. It cannot follow "Content-Type:
  // text/plain; charset=utf-8;" within 78, so it gets a line of its own.
  const std::string name = "name=\"" + std::string(60, 'n') + "\"";
  const std::string sheet = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  const std::string deck =
      "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string field;
  } cases[] = {
      {"with a parameter", {"text/csv", "charset=utf-8"},
       "Content-Type: text/csv; charset=utf-8\r\n"},
      {"a type alone", {"application/pdf"}, "Content-Type: application/pdf\r\n"},
      {"a long parameter on a line of its own", {"text/plain", "charset=utf-8", name},
       "Content-Type: text/plain; charset=utf-8;\r\n " + name + "\r\n"},
      // Too long for 78 with the field's name, and still on its first line.
      {"sheet.xlsx", {sheet}, "Content-Type: " + sheet + "\r\n"},
      {"deck.pptx", {deck}, "Content-Type: " + deck + "\r\n"},
      {"deck.pptx with a parameter", {deck, "x=y"}, "Content-Type: " + deck + ";\r\n x=y\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pieces are the type/subtype and then each parameter, joined with "; " and folded only
    // between them.
    EXPECT_EQ(contentTypeField(c.pieces), c.field);
  }
}

}  // namespace
}  // namespace larkpost::mime
