// Composed messages read back as a recipient's mail reader reads them:
// Python's email package with policy=email.policy.default
// (src/testing/read_messages.py). For every case: no defect in the message
// or any part, every parsed value equal to what was given (each address as
// the same display name and bare address), a well-formed Message-ID, no line
// over 78 characters, and a 7-bit header section unless an address has a
// local part that is not ASCII.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

#include "mime/address.h"
#include "mime/media_types.h"
#include "mime/message.h"
#include "testing/memory_reader.h"
#include "testing/run_binary.h"
#include "testing/temp_dir.h"
#include "testing/writers.h"

namespace larkpost::mime {
namespace {

using nlohmann::json;

// One attachment as a case gives it: its name, the media type the reader must report for it, and
// its raw bytes.
struct File {
  std::string name;
  // For text types the reader must also report charset utf-8, and the longest-line allowance grows
  // by one for the ';' before that parameter.
  std::string content_type;  // what the reader must see
  std::string content;
};

// One message to compose and read back; `copy` becomes Cc, and an empty `to` gives the empty group
// in To.
struct Case {
  std::string name;
  std::string from;
  std::vector<std::string> to;
  std::vector<std::string> copy;
  std::string subject;
  std::string body;
  std::vector<File> files;
};

// `unit` concatenated `times` times; zero times gives an empty string.
std::string Repeat(const std::string& unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Checks lead and continuation bytes only: lead bytes below 0xC2 other than ASCII and any above
// 0xF4 fail, as does a sequence cut off by the end of `text`.
bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length, 1 to 4; 0 marks a byte that cannot start one, such
    // as a continuation byte.
    size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (len == 0 || lead > 0xF4 || i + len > text.size()) return false;
    // Every byte after the lead must have the form 10xxxxxx. For "caf\xE9-latin1.csv", 0xE9 asks
    // for 3 bytes, but the next byte '-' (0x2D) masks to 0x00, so the name is not UTF-8.
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Lower-case hex of `bytes`, two digits each, high nibble first: a byte 0xFF gives "ff". Filenames
// and payloads are compared in this form, so bytes that are not UTF-8 still compare exactly in
// JSON.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// The plain sender of most cases; its domain is what the Message-ID must end with.
const std::string kRobot = "robot@example.org";

// Cases spread over folding, encoded words, non-ASCII names, and the empty, 56, 57 and 58-byte
// edges of a base64 line.
std::vector<Case> Cases() {
  const std::string csv = "text/csv", octets = "application/octet-stream";
  // CR LF line ends and bytes above 0x7F in a text/csv file; they must come back byte for byte.
  const std::string data = "id;name\r\n1;\xC3\xA9t\xC3\xA9\r\n";
  return {
      {"several To and Cc, plain names and types",
       kRobot,
       {"ops@example.org", "audit@example.org", "third@example.net"},
       {"lead@example.org", "boss@example.com"},
       "Nightly export",
       "Hello,\nthe files.\n",
       {{"export.csv", csv, data},
        {"notes.txt", "text/plain", "plain text\n"},
        {"report.pdf", "application/pdf", "%PDF-1.4\n\xE2\xE3\xCF\xD3\n"},
        {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
         std::string("PK\x03\x04\0\0", 6)},
        {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation",
         std::string("PK\x03\x04\1\1", 6)},
        {"data.unknownext", octets, std::string("\0\1\2\3", 4)},
        {"README", octets, ""}}},
      {"ASCII subject long enough to fold",
       kRobot,
       {"a@example.org"},
       {},
       Repeat("Export of the night for the accounting department ", 4) + "end",
       "",
       {{"a.csv", csv, "x"}}},
      {"Latin accents", kRobot, {"a@example.org"}, {}, "R\xC3\xA9sum\xC3\xA9 du mois: caf\xC3\xA9 cr\xC3\xA8me",
       "Voil\xC3\xA0.\n", {}},
      {"CJK", kRobot, {"a@example.org"}, {}, Repeat("\xE6\x9C\x88\xE6\xAC\xA1\xE5\xA0\xB1\xE5\x91\x8A", 12), "",
       {{"a.csv", csv, "x"}}},
      {"an emoji", kRobot, {"a@example.org"}, {"b@example.org"}, "Done \xF0\x9F\x8E\x89 all files", "", {}},
      {"a 1,200-character subject", kRobot, {"a@example.org"}, {}, std::string(1200, 's'), "", {}},
      {"a 1,200-character subject of words and accents", kRobot, {"a@example.org"}, {},
       Repeat("mot accentu\xC3\xA9 ", 92).substr(0, 1200), "", {}},
      {"file names",
       kRobot,
       {"a@example.org"},
       {},
       "Names",
       "",
       {{"with blanks and \"quotes\".csv", csv, "1"},
        {"back\\slash.csv", csv, "2"},
        {"caf\xC3\xA9 cr\xC3\xA8me.csv", csv, "3"},
        {"\xE6\x9C\x88\xE6\xAC\xA1\xE5\xA0\xB1\xE5\x91\x8A.pdf", "application/pdf", "4"},
        {"tab\there.csv", csv, "5"},
        {"caf\xE9-latin1.csv", csv, "6"},
        {"zero\xE2\x80\x8Bwidth.csv", csv, "7"},
        {Repeat("long name ", 19) + "done.csv", csv, "8"},
        {Repeat("n\xC3\xA4me ", 40) + ".csv", csv, "9"},
        {"emoji \xF0\x9F\x93\x8E.unknownext", octets, "10"},
        {"=?utf-8?q?x?=Z", octets, "11"}}},
      {"sizes around the 57-byte line",
       kRobot,
       {"a@example.org"},
       {},
       "Sizes",
       "text",
       {{"empty.csv", csv, ""},
        {"56.bin", octets, std::string(56, '\xFF')},
        {"57.bin", octets, std::string(57, '\xFE')},
        {"58.bin", octets, std::string(58, '\xFD')}}},
      {"display names: plain, with a period, with a comma, not ASCII; IDNA domains",
       "Exports <exports@example.com>",
       {"Anna A. <anna@example.com>", "\"Last, First\" <last.first@example.com>",
        "J\xC3\xB6rg M\xC3\xBCller <joerg@example.de>", "user@b\xC3\xBC" "cher.example"},
       {"Plain Name <plain@example.org>", "\"say \\\"hi\\\" \\\\o/\" <q@example.org>",
        "\"=?utf-8?q?x?=\" <ew@example.org>", "<angle@example.org>"},
       "Names",
       "",
       {{"a.csv", csv, "x"}}},
      {"long names and many recipients, folded",
       "Z\xC3\xBC" "rich Export Robot of the Accounting Department <robot@z\xC3\xBC" "rich.example>",
       {"V\xC3\xA9ronique Dupont-Lef\xC3\xA8vre <v@example.org>",
        Repeat("Longer Atom Phrase ", 5) + "<atoms@example.org>",
        "\"" + Repeat("Dr. Long, Name ", 4) + "\" <long@example.org>",
        "Accounting Department Of The Large Company Limited Export Office <acc@example.org>"},
       {"a@example.org", "b@example.org", "c@example.org", "d@example.org", "e@example.org",
        "f@example.org", "g@example.org"},
       "Folding",
       "text",
       {{"a.csv", csv, "x"}}},
      {"only copy recipients: an empty group in To", kRobot, {}, {"a@example.org"}, "Cc only", "",
       {}},
      {"a local part that is not ASCII: UTF-8 header", "J\xC3\xB6rg <j\xC3\xB6rg@example.de>",
       {"\xE7\x94\xA8\xE6\x88\xB7@b\xC3\xBC" "cher.example", "plain@example.org"}, {}, "UTF-8",
       "", {}},
      {"subject: leading blanks", kRobot, {"a@example.org"}, {}, "   three blanks first", "", {}},
      {"subject: trailing blanks", kRobot, {"a@example.org"}, {}, "two blanks last  ", "", {}},
      {"subject: only blanks", kRobot, {"a@example.org"}, {}, "    ", "", {}},
      {"subject: runs of blanks, folded", kRobot, {"a@example.org"}, {},
       Repeat("word   ", 20) + "end", "", {}},
  };
}

// What a reader must find for the mailboxes `texts`.
struct Expected {
  json addresses = json::array();  // [display name, bare address] each
  bool utf8 = false;               // a local part is not ASCII
  std::string domain;              // of the last one
};

// Builds the expected reader values from the same ParseMailbox the composer uses.
Expected ReadAs(const std::vector<std::string>& texts) {
  Expected out;
  for (const std::string& text : texts) {
    base::Result<Mailbox> box = ParseMailbox(text);
    // A text that does not parse fails the test and is left out of the expected list, rather than
    // producing a fallback mailbox.
    EXPECT_TRUE(box.ok()) << text;
    if (!box.ok()) continue;
    out.addresses.push_back(json::array({box->display_name, box->address()}));
    out.utf8 = out.utf8 || box->needsSmtpUtf8();
    // Only the last mailbox's domain is kept; callers use it for From, which has exactly one.
    out.domain = box->domain;
  }
  return out;
}

// Writes every case's message into a folder, has Python read them all, and
// returns what it read, one object per case.
json ReadBack(const std::vector<Case>& cases, std::vector<std::string>* texts) {
  // All messages and the type table go into one temporary folder, so Python starts once for every
  // case.
  testing::TempDir dir;
  // A small table of its own, so the expected types do not depend on the host's mime.types;
  // extensions missing from it must fall back to application/octet-stream.
  testing::WriteFile(dir.Join("mime.types"),
                     "text/csv csv\ntext/plain txt\n"
                     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet xlsx\n"
                     "application/vnd.openxmlformats-officedocument.presentationml.presentation "
                     "pptx\n");
  const MediaTypes media_types({dir.Join("mime.types")});
  MessageSources sources = SystemMessageSources();
  // The lambda captures `media_types` by reference; it lives until ReadBack returns, after every
  // writeMessage call.
  sources.media_types = [&media_types]() -> const MediaTypes& { return media_types; };

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::vector<testing::MemoryReader> readers;
    // Reserved first, so emplace_back never reallocates and the pointers taken below stay valid.
    readers.reserve(c.files.size());
    // A directory prefix on every file, so the check on the filename shows that only the last path
    // element reaches the headers.
    for (const File& f : c.files) readers.emplace_back("/srv/outbox/" + f.name, f.content);
    std::vector<base::NamedReader*> files;
    for (testing::MemoryReader& r : readers) files.push_back(&r);
    // Never HTML, and an empty Message-ID left part, so the ID is drawn from the random source and
    // any text part must be text/plain.
    const MessageContent content{c.from, c.to, c.copy, c.subject, c.body, false, {}};
    testing::StringWriter sink;
    base::Status st = writeMessage(sink, content, files, nullptr, sources);
    EXPECT_TRUE(st.ok()) << st.message();
    // Zero-padded to three digits, so up to a thousand files sort by name in case order.
    testing::WriteFile(dir.Join(fmt::format("{:03d}.eml", i)), sink.data);
    texts->push_back(sink.data);
  }
  testing::BinaryRun run = testing::RunProgram(
      "/usr/bin/python3", {LARKPOST_SOURCE_DIR "/src/testing/read_messages.py", dir.path()});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // With exceptions off, output that is not JSON parses to a discarded value, which is not an
  // array; the test's first assertion then catches it.
  return json::parse(run.out, nullptr, /*allow_exceptions=*/false);
}

TEST(MessageAsReadByPython, EveryValueComesBackWithoutDefects) {
  const std::vector<Case> cases = Cases();
  std::vector<std::string> texts;
  const json read = ReadBack(cases, &texts);
  ASSERT_TRUE(read.is_array()) << "the reader's output is not JSON";
  ASSERT_EQ(read.size(), cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const json& m = read[i];
    // The trace shows the header section only, up to the first empty line (CR LF CR LF), so a
    // failure does not print large payloads.
    SCOPED_TRACE(c.name + "\n" + texts[i].substr(0, texts[i].find("\r\n\r\n")));
    // Python's email package reports every local part that is not ASCII,
    // also in a UTF-8 header (RFC 6532), where it is allowed; nothing else.
    json header_defects = json::object();
    const Expected from = ReadAs({c.from}), to = ReadAs(c.to), cc = ReadAs(c.copy);
    // Only a field whose mailboxes need SMTPUTF8 may carry the non-ASCII local-part defect.
    for (const auto& [field, expected] : {std::pair{"From", &from}, {"To", &to}, {"Cc", &cc}}) {
      if (expected->utf8) header_defects[field] = json::array({"NonASCIILocalPartDefect"});
    }
    EXPECT_EQ(m["defects"], json::array());
    EXPECT_EQ(m["header_defects"], header_defects);
    EXPECT_EQ(m["from"], from.addresses);
    EXPECT_EQ(m["to"], to.addresses);
    // A message without copy recipients must have no Cc field at all, which the reader reports as
    // null.
    EXPECT_EQ(m["cc"], c.copy.empty() ? json(nullptr) : cc.addresses);
    EXPECT_EQ(m["subject"], c.subject);
    // Dots in the domain are escaped so they match only a literal dot: for the robot sender the
    // pattern is <[0-9a-f]{32}@example\.org>.
    const std::regex message_id("<[0-9a-f]{32}@" + std::regex_replace(from.domain, std::regex("\\."), "\\.") + ">");
    EXPECT_TRUE(std::regex_match(m["message_id"].get<std::string>(), message_id)) << m["message_id"];
    // Every line can be folded or encoded to fit; none is longer, but for
    // a Content-Type line that holds a media type too long for 78 (the type
    // stays on the field's first line), with the ';' before a parameter.
    size_t longest = 78;
    for (const File& f : c.files) {
      const bool parameter = f.content_type.starts_with("text/");
      // The limit widens to the longest type's first line. For the pptx type, 14 characters of
      // "Content-Type: " plus 73 of type give 87; text types add 1 for the ';'.
      longest = std::max(longest, std::string("Content-Type: ").size() + f.content_type.size() +
                                      (parameter ? 1 : 0));
    }
    EXPECT_LE(m["longest_line"].get<size_t>(), longest);
    // A type too long to fit must still follow the field name on the same line and not be folded
    // away from it.
    for (const File& f : c.files) {
      EXPECT_NE(texts[i].find("\r\nContent-Type: " + f.content_type), std::string::npos)
          << f.name << ": the type is not on its field's first line";
    }
    EXPECT_EQ(m["head_is_7bit"].get<bool>(), !(from.utf8 || to.utf8 || cc.utf8));

    const json& parts = m["parts"];
    const size_t text_parts = c.body.empty() ? 0 : 1;
    // The count is the text part plus one per file, and at least 1, so a message with neither text
    // nor files is still expected to show one part.
    ASSERT_EQ(parts.size(), std::max<size_t>(1, text_parts + c.files.size()));
    for (const json& part : parts) EXPECT_EQ(part["defects"], json::array());
    if (text_parts == 1) {
      EXPECT_EQ(parts[0]["content_type"], "text/plain");
      EXPECT_EQ(parts[0]["charsets"], json::array({"utf-8"}));
    }
    for (size_t k = 0; k < c.files.size(); ++k) {
      const File& f = c.files[k];
      // Attachment parts follow the text part when there is one, in the order the files were
      // given.
      const json& part = parts[text_parts + k];
      SCOPED_TRACE(f.name);
      EXPECT_EQ(part["content_type"], f.content_type);
      EXPECT_EQ(part["charsets"],
                f.content_type.starts_with("text/") ? json::array({"utf-8"}) : json::array());
      // Raw name bytes are checked for every file, including names that are not UTF-8.
      EXPECT_EQ(part["filename_bytes"], Hex(f.name));
      EXPECT_EQ(part["payload"], Hex(f.content));
      if (IsUtf8(f.name)) {
        EXPECT_EQ(part["filename"], f.name);
        EXPECT_EQ(part["header_defects"], json::object());
      } else {
        // Readers show replacement characters; the bytes above survive.
        const json& defects = part["header_defects"]["Content-Disposition"];
        // A name that is not UTF-8 must yield at least one defect on Content-Disposition, and
        // every one of them must be of the undecodable-bytes kind.
        ASSERT_TRUE(defects.is_array() && !defects.empty()) << part["header_defects"];
        for (const json& d : defects) EXPECT_EQ(d, "UndecodableBytesDefect");
      }
    }
  }
}

}  // namespace
}  // namespace larkpost::mime
