// Tests of the reply parser.

#include "smtp/reply.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace larkpost::smtp {
namespace {

// Hands out the given lines, then fails as a closed connection would.
class Lines final : public LineReader {
 public:
  explicit Lines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  // Returns the lines in order, then fails with the closed-connection text. next_ counts the lines
  // handed out, so consumed() shows how far ReadReply read.
  base::Result<std::string> ReadLine() override {
    if (next_ == lines_.size()) return base::Status::Error("connection closed by server");
    return lines_[next_++];
  }
  size_t consumed() const { return next_; }

 private:
  std::vector<std::string> lines_;
  size_t next_ = 0;
};

TEST(ReadReply, ParsesAndChecksReplies) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int expect;
    int code;          // expected code on success
    std::string text;  // expected text on success, or the failure text
    bool ok;
  };
  // A line that does not parse is trimmed of trailing CR and LF, so "junk\r\r" becomes "junk". A
  // line with the same code adds only its text after the fourth character, so "c\r" keeps its CR.
  // An expect of 25 accepts 251 because 251 / 10 == 25. A bare final "250" leaves the text ending
  // in "\n". "250x ok" counts as short because its fourth character is neither a blank nor "-".
  const Case cases[] = {
      {"single line", {"250 OK"}, 250, 250, "OK", true},
      {"empty text", {"250 "}, 250, 250, "", true},
      {"multi-line",
       {"250-mx.example", "250-8BITMIME", "250 AUTH PLAIN"},
       250,
       250,
       "mx.example\n8BITMIME\nAUTH PLAIN",
       true},
      {"other code inside is text", {"250-a", "220 b", "250 c"}, 250, 250, "a\n220 b\nc", true},
      {"unparsable line inside is text", {"250-a", "x", "250 c"}, 250, 250, "a\nx\nc", true},
      {"unparsable line loses trailing CRs",
       {"250-a", "junk\r\r", "250 c"},
       250,
       250,
       "a\njunk\nc",
       true},
      {"same-code line keeps trailing CR", {"250-a", "250 c\r"}, 250, 250, "a\nc\r", true},
      {"first two digits", {"251 forwarded"}, 25, 251, "forwarded", true},
      {"any code", {"535 no"}, kAnyCode, 535, "no", true},
      {"bare code", {"221"}, 221, 221, "", true},
      {"bare code ends a multi-line reply",
       {"250-mx.example", "250-8BITMIME", "250"},
       250,
       250,
       "mx.example\n8BITMIME\n",
       true},
      {"bare code of another code inside is text", {"250-a", "251", "250 c"}, 250, 250,
       "a\n251\nc", true},
      {"bare code refused", {"554"}, 250, 0, "554", false},
      {"short", {"25"}, 250, 0, "short response: 25", false},
      {"empty line", {""}, 250, 0, "short response: ", false},
      {"bare letters", {"2x0"}, 250, 0, "invalid response code: 2x0", false},
      {"bad fourth character", {"250x ok"}, 250, 0, "short response: 250x ok", false},
      {"letters", {"abc ok"}, 250, 0, "invalid response code: abc ok", false},
      {"below 100", {"099 ok"}, kAnyCode, 0, "invalid response code: 099 ok", false},
      {"sign", {"+25 ok"}, kAnyCode, 0, "invalid response code: +25 ok", false},
      {"wrong code", {"550 no such user"}, 250, 0, "550 no such user", false},
      {"wrong class", {"260 odd"}, 25, 0, "260 odd", false},
      {"wrong code multi-line", {"550-first", "550 second"}, 250, 0, "550 first / second", false},
      {"cut off inside", {"250-a"}, 250, 0, "connection closed by server", false},
      {"nothing", {}, 250, 0, "connection closed by server", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines(c.lines);
    auto reply = ReadReply(lines, c.expect);
    // On a mismatch, this prints the reply text or the failure text, so the report shows what
    // actually came back.
    ASSERT_EQ(reply.ok(), c.ok) << (reply.ok() ? reply->text : reply.error().message());
    if (c.ok) {
      EXPECT_EQ(reply->code, c.code);
      EXPECT_EQ(reply->text, c.text);
      // A reply that succeeds must use up exactly the lines of its case, so no case leaves an
      // unread line behind.
      EXPECT_EQ(lines.consumed(), c.lines.size());
    } else {
      EXPECT_EQ(reply.error().message(), c.text);
    }
  }
}

TEST(ReadReply, ReadsNoFurtherThanTheReply) {
  for (const char* last : {"250 b", "250"}) {
    SCOPED_TRACE(last);
    // "354 next" is the next reply's first line. A count of 2 shows the reader stops at the first
    // line without "-", whether that line has text or is a bare code.
    Lines lines({"250-a", last, "354 next"});
    auto reply = ReadReply(lines, 250);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(lines.consumed(), 2u);
  }
}

TEST(ReadReply, RefusesAnEndlessReply) {
  std::vector<std::string> many(kMaxReplySize / 900, "250-" + std::string(996, 'x'));
  Lines lines(many);
  auto reply = ReadReply(lines, 250);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "reply too long");
}

// The lines of a reply are joined with " / ": an error text is one line.
TEST(ReplyError, PadsTheCodeAndJoinsTheLines) {
  // Each LF becomes " / ". The empty line therefore leaves two blanks side by side, and the CR
  // stays because only LF is replaced.
  EXPECT_EQ(ReplyError(Reply{421, "a\nb\n\nc\r", {}}).message(), "421 a / b /  / c\r");
  EXPECT_EQ(ReplyError(Reply{421, "", {}}).message(), "421");  // a bare code: no trailing blank
}

// 4xx may pass when tried again later (RFC 5321 section 4.2.1); the exit
// status rests on it.
TEST(ReplyError, OnlyFourHundredsAreTransient) {
  // 399/400 and 499/500 bound the transient range. Both texts are tried because an empty text
  // takes the path that writes the code alone.
  for (int code : {399, 400, 421, 451, 454, 499, 500, 535, 550, 554, 250}) {
    SCOPED_TRACE(code);
    for (const char* text : {"", "text"}) {
      EXPECT_EQ(ReplyError(Reply{code, text, {}}).transient(), code >= 400 && code < 500);
    }
  }
}

}  // namespace
}  // namespace larkpost::smtp
