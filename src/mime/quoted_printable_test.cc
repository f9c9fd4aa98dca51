// Tests of the quoted-printable encoder: escapes, line ends, soft breaks.

#include "mime/quoted_printable.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/capped_writer.h"
#include "testing/writers.h"

namespace larkpost::mime {
namespace {

// Runs one Write and one Close on a fresh writer over a StringWriter and returns all the sink
// received; a failing call shows up as a failed expectation next to the case's SCOPED_TRACE, not
// as an early return.
std::string Encode(std::string_view text) {
  testing::StringWriter sink;
  QuotedPrintableWriter writer(sink);
  EXPECT_TRUE(writer.Write(text).ok());
  EXPECT_TRUE(writer.Close().ok());
  return sink.data;
}

// Concatenates `piece` `times` times; zero or a negative count gives the empty string.
std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(QuotedPrintableWriter, EncodesByTheRules) {
  // Seventy-five copied characters fill a line; a 76th would leave no room for the "=" of a soft
  // break, so it goes to the next line after "=" CR LF.
  const std::string letters75(75, 'x');
  // Two bytes above 0x7E, so each is escaped, and one character costs six output characters.
  const std::string e_acute = "\xC3\xA9";
  // Worked example for "long run of escapes": 30 pairs are 60 escapes of three characters. Twelve
  // pairs make 72, then "=C3" ends at 75 and fits, but "=A9" would end at 78, so a soft break
  // comes first. The second line is "=A9" plus twelve pairs, again 75, and the last five pairs
  // follow.
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"equals sign", "a=b", "a=3Db"},
      {"printable ASCII copied", "Hello, World! ~{}", "Hello, World! ~{}"},
      {"inner blank and tab copied", "a b\tc", "a b\tc"},
      {"trailing blank", "Hello ", "Hello=20"},
      {"trailing tab", "Hello\t", "Hello=09"},
      {"only the last blank escaped", "a  ", "a =20"},
      {"blank before a break", "a \nb", "a=20\r\nb"},
      {"tab before a break", "a\t\r\nb", "a=09\r\nb"},
      {"LF", "a\nb", "a\r\nb"},
      {"CR LF", "a\r\nb", "a\r\nb"},
      {"lone CR", "a\rb", "a\r\nb"},
      {"LF CR is two breaks", "a\n\rb", "a\r\n\r\nb"},
      {"CR CR LF is two breaks", "a\r\r\nb", "a\r\n\r\nb"},
      {"escape between CR and LF", "a\r=\nb", "a\r\n=3D\r\nb"},
      {"break at the end kept", "a\n", "a\r\n"},
      {"UTF-8 bytes", "caf" + e_acute, "caf=C3=A9"},
      {"controls and DEL", std::string("\x00\x01\x7F\x80\xFF", 5), "=00=01=7F=80=FF"},
      {"line exactly at the limit", letters75, letters75},
      {"limit then a break", letters75 + "\nb", letters75 + "\r\nb"},
      {"one letter over", letters75 + "y", letters75 + "=\r\ny"},
      {"80 letters", std::string(80, 'x'), letters75 + "=\r\n" + std::string(5, 'x')},
      {"160 letters", std::string(160, 'x'),
       letters75 + "=\r\n" + letters75 + "=\r\n" + "xxxxxxxxxx"},
      {"escape ending at 75", std::string(72, 'x') + "=", std::string(72, 'x') + "=3D"},
      {"escape past 75", std::string(73, 'x') + "=", std::string(73, 'x') + "=\r\n=3D"},
      {"long run of escapes", Repeat(e_acute, 30),
       Repeat("=C3=A9", 12) + "=C3=\r\n" + "=A9" + Repeat("=C3=A9", 12) + "=\r\n" +
           Repeat("=C3=A9", 5)},
      {"blank at 75 before a break", std::string(74, 'x') + " \nb",
       std::string(74, 'x') + "=\r\n=20\r\nb"},
      {"blank at 75 at the end", std::string(74, 'x') + " ", std::string(74, 'x') + "=\r\n=20"},
      {"blank after a soft break at the end", letters75 + " ", letters75 + "=\r\n=20"},
      {"blank before a soft break copied", std::string(74, 'x') + " yz",
       std::string(74, 'x') + " =\r\nyz"},
  };
  // SCOPED_TRACE puts the case name into any failure message, since one test runs every case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.in), c.out);
  }
}

// Decodes quoted-printable text, dropping soft breaks.
std::string Decode(std::string_view text) {
  // Reads only digits and upper-case A to F, which is all the encoder emits for escapes.
  auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  std::string out;
  // Hard line breaks pass through as CR LF, so the decoded text matches the input only where the
  // input already used CR LF.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (text.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    }
  }
  return out;
}

TEST(QuotedPrintableWriter, ArbitraryBytesRoundTripInShortLines) {
  // Every byte but CR and LF, which the encoding normalises.
  std::string data;
  // A fixed seed makes the same 20000 bytes on every run, so a failure can be reproduced.
  uint32_t x = 7;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245 + 12345;
    char c = static_cast<char>(x >> 16);
    // A stray CR or LF would be normalised to CR LF and break the round trip, so it becomes a
    // blank.
    data += (c == '\r' || c == '\n') ? ' ' : c;
    // Inserts a CR LF after every 97th byte, starting after the first one. This gives hard breaks,
    // with blanks and tabs that may end up just before them.
    if (i % 97 == 0) data += "\r\n";
  }
  std::string text = Encode(data);
  EXPECT_TRUE(Decode(text) == data) << "decoding does not give the input back";
  size_t start = 0;
  // Walks the output line by line. Each line, soft or hard, must stay within 76 characters and
  // must not end in a bare blank or tab.
  for (size_t crlf; (crlf = text.find("\r\n", start)) != std::string::npos; start = crlf + 2) {
    ASSERT_LE(crlf - start, 76u);
    ASSERT_NE(text[crlf - 1], ' ');
    ASSERT_NE(text[crlf - 1], '\t');
  }
  // The text after the last CR LF is the final line and has the same limit.
  EXPECT_LE(text.size() - start, 76u);
  // Bytes from 0x80 up are negative as char and so fail this check unless they were escaped.
  for (char c : text) ASSERT_TRUE((c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n' || c == '\t');
}

// A CR at the end of one Write and the LF at the start of the next make a single break. The blank
// ending the second Write stays unescaped because text follows it. "b " plus 73 x's is 75
// characters, so the soft break leaves 7 x's.
TEST(QuotedPrintableWriter, StateCarriesAcrossWrites) {
  testing::StringWriter sink;
  QuotedPrintableWriter writer(sink);
  ASSERT_TRUE(writer.Write("a\r").ok());
  ASSERT_TRUE(writer.Write("\nb ").ok());
  ASSERT_TRUE(writer.Write(std::string(80, 'x')).ok());
  ASSERT_TRUE(writer.Close().ok());
  EXPECT_EQ(sink.data, "a\r\nb " + std::string(73, 'x') + "=\r\n" + std::string(7, 'x'));
}

// The sink's count of calls must stay far below the number of input lines, so output goes out in
// large pieces.
TEST(QuotedPrintableWriter, WritesInLargePieces) {
  std::string body = Repeat("Line of text with caf\xC3\xA9 in it.\n", 40000);  // about 1.2 MB
  testing::StringWriter sink;
  QuotedPrintableWriter writer(sink);
  ASSERT_TRUE(writer.Write(body).ok());
  ASSERT_TRUE(writer.Close().ok());
  EXPECT_LT(sink.writes, 40);
}

// "Hello" is only gathered, so Write succeeds even though the sink refuses everything. The failure
// surfaces at Close, when the gathered output is finally handed over.
TEST(QuotedPrintableWriter, KeepsTheFirstSinkFailure) {
  testing::CappedWriter sink(0);
  QuotedPrintableWriter writer(sink);
  EXPECT_TRUE(writer.Write("Hello").ok());  // gathered, not yet written
  EXPECT_EQ(writer.Close().message(), "connection lost");

  // The long input makes Write hand output to the sink within the call. The first failure is kept
  // and returned by every later call, and the sink is never called again.
  testing::CappedWriter big(100);
  QuotedPrintableWriter streaming(big);
  EXPECT_EQ(streaming.Write(Repeat("some text\n", 20000)).message(), "connection lost");
  EXPECT_EQ(streaming.Write("more").message(), "connection lost");
  EXPECT_EQ(streaming.Close().message(), "connection lost");
  EXPECT_EQ(big.writes_after_failure, 0);
}

}  // namespace
}  // namespace larkpost::mime
