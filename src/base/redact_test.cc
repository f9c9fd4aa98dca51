// Tests of redactSecrets: whole secrets, secrets split over reply lines.

#include "base/redact.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace larkpost::base {
namespace {

TEST(RedactSecrets, CutsSecretsOutAlsoAcrossReplyLines) {
  // The empty entry checks that empty secrets are skipped, since "nothing to cut" must come back
  // unchanged.
  const std::vector<std::string> secrets = {"AHWxXEVPgdFrzwV3AAUT", "s3cret-PW", ""};
  struct Case {
    const char* name;
    std::string text;
    // In "the lines around it stay", the joined text "firstbad s3cret-PWlast" holds the secret.
    // The cut runs from the "s" of "s3cr" to the "W" of "et-PW", with the join between them, so "
    // / last" stays.
    std::string want;
  } cases[] = {
      {"nothing to cut", "535 5.7.8 Authentication failed", "535 5.7.8 Authentication failed"},
      {"in one line", "535 5.7.8 bad s3cret-PW here", "535 5.7.8 bad [redacted] here"},
      {"every occurrence", "s3cret-PW/s3cret-PW", "[redacted]/[redacted]"},
      {"split over two lines", "535 AHVzZXIAczNj / cmV0LVBX", "535 [redacted]"},
      {"split over three lines, text after it", "x AHVz / ZXIAczNjcm / V0LVBX rest",
       "x [redacted] rest"},
      {"split by a line feed", "AHVzZXIA\nczNjcmV0LVBX", "[redacted]"},
      {"the lines around it stay", "first / bad s3cr / et-PW / last",
       "first / bad [redacted] / last"},
      {"overlapping secrets are one cut", "AHUjDZZQgoRengJ6FHOBa9mjry-QW", "[redacted]"},
      {"a join alone is kept", "a / b", "a / b"},
      {"no secret across a mere blank", "s3cret -PW", "s3cret -PW"},
  };
  // Only " / " and LF are taken out, so "s3cret -PW" keeps its blank and matches no secret.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactSecrets(c.text, secrets), c.want);
  }
  // A secret holding the join itself is found as it is.
  const std::vector<std::string> odd = {"pass / word"};
  // Only the search of the text as it is finds this secret, because taking the joins out leaves
  // "password".
  EXPECT_EQ(redactSecrets("echo: pass / word.", odd), "echo: [redacted].");
}

}  // namespace
}  // namespace larkpost::base
