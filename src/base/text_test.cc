// Trimming and splitting at the last dot.
#include "base/text.h"

#include <gtest/gtest.h>

namespace larkpost::base {
namespace {

// Each row traces SplitExtension: "archive.tar.gz" splits only at its last dot. A name without a
// dot gets an empty extension. A leading dot counts too, so ".profile" has an empty stem, and in
// "..", whose last dot is its second byte, both parts are ".".
TEST(SplitExtension, SplitsAtTheLastDot) {
  struct Case {
    const char* name;
    const char* stem;
    const char* extension;
  };
  const Case cases[] = {
      {"report.csv", "report", ".csv"},
      {"archive.tar.gz", "archive.tar", ".gz"},
      {"README", "README", ""},
      {"data.", "data", "."},
      {".profile", "", ".profile"},
      {"..", ".", "."},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NameParts parts = SplitExtension(c.name);
    EXPECT_EQ(parts.stem, c.stem);
    EXPECT_EQ(parts.extension, c.extension);
  }
}

TEST(Trim, RemovesTheSetAtTheEndsOnly) {
  EXPECT_EQ(Trim("  a b\t", " \t"), "a b");
  EXPECT_EQ(Trim(" \t ", " \t"), "");
  EXPECT_EQ(Trim("", " "), "");
  // TrimEnd strips every trailing byte in the set, however many there are, so both CRLF pairs go,
  // while blanks outside the set stay.
  EXPECT_EQ(TrimEnd("250 OK\r\n\r\n", "\r\n"), "250 OK");
  EXPECT_EQ(TrimEnd("\r\n", "\r\n"), "");
  EXPECT_EQ(TrimEnd(" x ", "\r\n"), " x ");
}

}  // namespace
}  // namespace larkpost::base
