// Tests of the EHLO name check.

#include "smtp/helo_name.h"

#include <string>

#include <gtest/gtest.h>

namespace larkpost::smtp {
namespace {

// Each name must pass, and the message is printed if one fails. The list covers the edges: a
// single label "a", mixed case, a label that starts with a digit, a label of exactly 63, a name of
// exactly 255, and IPv4 and IPv6 literals with "IPv6:" in either case.
TEST(CheckHeloName, AcceptsDomainNamesAndAddressLiterals) {
  const std::string longest_label(63, 'a');
  // 4 labels of 63 and 3 dots: 255 characters.
  const std::string longest =
      longest_label + "." + longest_label + "." + longest_label + "." + longest_label;
  for (const std::string& name :
       {std::string("localhost"), std::string("mail.example.com"), std::string("MX-1.Example.COM"),
        std::string("1st.example"), std::string("a"), longest_label + ".example", longest,
        std::string("[192.0.2.1]"), std::string("[IPv6:2001:db8::1]"), std::string("[ipv6:::1]"),
        std::string("[IPv6:::ffff:192.0.2.1]")}) {
    // Inside a loop the report would not otherwise say which name failed, so the name is added to
    // it.
    SCOPED_TRACE(name);
    base::Status st = CheckHeloName(name);
    EXPECT_TRUE(st.ok()) << st.message();
  }
}

TEST(CheckHeloName, RefusesWithTheReason) {
  struct Case {
    std::string name;
    const char* reason;
  };
  // The reasons are compared as whole strings, so a changed phrase in CheckHeloName must be
  // changed here too. In the length case, four labels of 63 and three dots make 255, and ".a"
  // brings it to 257. The NUL case is built with an explicit length of 6, so the NUL and the "x"
  // stay in the string. A bare dotted quad gets its own reason, while "::1" fails on its colons.
  const Case cases[] = {
      {"", "is empty"},
      {"mail example.com", "contains a blank"},
      {" mail.example.com", "contains a blank"},
      {"mail.example.com\r\nRSET", "contains a control character"},
      {"mail\texample.com", "contains a control character"},
      {std::string("mail\0x", 6), "contains a control character"},
      {"mail\x7f.example", "contains a control character"},
      {"mail.example.com.", "has an empty label"},
      {".example.com", "has an empty label"},
      {"mail..example.com", "has an empty label"},
      {"-mail.example.com", "has a label that begins or ends with a hyphen"},
      {"mail-.example.com", "has a label that begins or ends with a hyphen"},
      {std::string(64, 'a') + ".example", "has a label longer than 63 characters"},
      {std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
           std::string(63, 'a') + ".a",
       "is longer than 255 characters"},
      {"mail_1.example.com", "contains a character other than letters, digits, hyphens and dots"},
      {"m\xc3\xa4il.example", "contains a character other than letters, digits, hyphens and dots"},
      {"::1", "contains a character other than letters, digits, hyphens and dots"},
      {"192.0.2.1", "is an IPv4 address without square brackets"},
      {"[::1]", "is not a valid address literal"},
      {"[IPv6:192.0.2.1]", "is not a valid address literal"},
      {"[192.0.2.256]", "is not a valid address literal"},
      {"[192.0.2.1", "is not a valid address literal"},
      {"[]", "is not a valid address literal"},
      {"[mail.example.com]", "is not a valid address literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = CheckHeloName(c.name);
    // ASSERT ends the test at the first name that is wrongly accepted, before a message that holds
    // nothing is compared.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.reason);
  }
}

}  // namespace
}  // namespace larkpost::smtp
