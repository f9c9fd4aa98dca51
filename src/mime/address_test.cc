// Tests of ParseMailbox: the forms people write, what goes into the envelope,
// and the entries that are not one address. How readers see the header
// written from a mailbox is tested in message_parse_test.cc.

#include "mime/address.h"

#include <gtest/gtest.h>

#include <string>

namespace larkpost::mime {
namespace {

// Each case gives the display name and bare address expected back; the display name is the phrase
// with quotes removed and blanks merged, so "John  \"Q.\"   Public" yields "John Q. Public".
TEST(ParseMailbox, TakesTheFormsPeopleWrite) {
  struct Case {
    std::string text;
    std::string display_name;
    std::string address;
    // Defaults to false; only the case with a non-ASCII local part sets it, since a non-ASCII
    // domain is turned into A-labels and a display name does not count.
    bool needs_utf8 = false;
  } cases[] = {
      {"a@example.com", "", "a@example.com"},
      {"  a@example.com\t", "", "a@example.com"},
      {"postmaster", "", "postmaster"},
      {"<a@example.com>", "", "a@example.com"},
      {"Exports <exports@example.com>", "Exports", "exports@example.com"},
      {"Anna A. <anna@example.com>", "Anna A.", "anna@example.com"},
      {"\"Last, First\" <x@example.com>", "Last, First", "x@example.com"},
      {"John  \"Q.\"   Public<jqp@example.com>", "John Q. Public", "jqp@example.com"},
      {"\"say \\\"hi\\\"\" < a@example.com >", "say \"hi\"", "a@example.com"},
      {"\"<not@here>\" <a@example.com>", "<not@here>", "a@example.com"},
      {"J\xC3\xB6rg M\xC3\xBCller <jm@example.de>", "J\xC3\xB6rg M\xC3\xBCller", "jm@example.de"},
      // IDNA UTS #46, non-transitional: upper case mapped, "ß" kept.
      {"user@B\xC3\xBC" "cher.Example", "", "user@xn--bcher-kva.example"},
      {"x@stra\xC3\x9F" "e.de", "", "x@xn--strae-oqa.de"},
      {"j\xC3\xB6rg@example.de", "", "j\xC3\xB6rg@example.de", true},
      {"\"john doe\"@example.com", "", "\"john doe\"@example.com"},
      {"\"plain\"@example.com", "", "plain@example.com"},
      {"a@[192.0.2.1]", "", "a@[192.0.2.1]"},
      {"first.last+tag@sub.example.com", "", "first.last+tag@sub.example.com"},
  };
  for (const Case& c : cases) {
    // Names the input in any failure message, since one test runs all the cases.
    SCOPED_TRACE(c.text);
    base::Result<Mailbox> box = ParseMailbox(c.text);
    // The streamed text is built only when the assertion fails, that is when the result holds an
    // error, so error() is read only then.
    ASSERT_TRUE(box.ok()) << box.error().message();
    EXPECT_EQ(box->display_name, c.display_name);
    // address() writes the local part afresh: a quoted local part that is a dot-atom comes back
    // bare ("\"plain\"" gives "plain"), while one with a blank stays quoted.
    EXPECT_EQ(box->address(), c.address);
    EXPECT_EQ(box->needsSmtpUtf8(), c.needs_utf8);
  }
}

TEST(ParseMailbox, RefusesWhatIsNotOneAddressWithoutShowingIt) {
  const std::string not_one = "is not one address";
  const std::string bad_domain = "has a domain that is not a valid domain name";
  struct Case {
    std::string text;
    std::string error;  // the start of the message
  } cases[] = {
      {"", not_one},
      {"   ", not_one},
      {"<>", not_one},
      {"Name <a@example.com", not_one},
      {"Name a@example.com>", not_one},
      {"a@example.com, b@example.com", not_one},
      {"a@example.com b@example.com", not_one},
      {"A <a@example.com>, B <b@example.com>", not_one},
      {"A <a@example.com> B", not_one},
      {"Last, First <x@example.com>", not_one},
      {"\"unclosed <a@example.com>", not_one},
      {"a@b@example.com", not_one},
      {"a@", not_one},
      {"@example.com", not_one},
      {".a@example.com", not_one},
      {"a..b@example.com", not_one},
      {"a@example.com (comment)", not_one},
      {"a\x01@example.com", not_one},
      {"caf\xE9@example.com", not_one},
      {"\"a\tb\"@example.com", not_one},
      {"a@exa_mple..com", bad_domain},
      {"a@example.com.", bad_domain},
      {"a@-example.com", bad_domain},
      {"a@ex!ample.com", bad_domain},
      {"a@" + std::string(64, 'x') + ".com", bad_domain},
      {"a@b\xC3\xBC" "cher..example", bad_domain},
      {"a@\xE2\x98\x83-.example", bad_domain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Mailbox> box = ParseMailbox(c.text);
    // On an unexpected success, the streamed address shows what was accepted.
    ASSERT_FALSE(box.ok()) << box->address();
    // Only the start is compared because domain errors append a cause in parentheses, from libidn2
    // or from the label check.
    EXPECT_TRUE(box.error().message().starts_with(c.error)) << box.error().message();
    // Very short inputs could occur inside any message by chance (the empty text is found at
    // position 0 of every string), so only longer texts are checked to be absent.
    if (c.text.size() > 3) {
      EXPECT_EQ(box.error().message().find(c.text), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace larkpost::mime
