#include "base/quoted.h"

#include <gtest/gtest.h>

namespace larkpost::base {
namespace {

TEST(Quoted, EscapesLikeAGoLiteral) {
  struct Case {
    const char* name;
    // Held as std::string so that inputs with a NUL byte keep their full length.
    std::string in;
    // Raw strings keep backslashes literal, so "\x01" here is four characters.
    std::string want;
  } cases[] = {
      {"plain", "report.csv", R"("report.csv")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {"nul", std::string(1, '\0'), R"("\x00")"},
      {"printable utf8 kept", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"stray byte", "a\xff" "b", R"("a\xffb")"},
      {"cut sequence", "\xc3", R"("\xc3")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate bytes", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"next line control", "\xc2\x85", R"("\u0085")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use plane", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  // The surrogate case fails to decode, and each of its three bytes then becomes its own \x
  // escape.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::quoted(c.in), c.want);
  }
}

}  // namespace
}  // namespace larkpost::base
