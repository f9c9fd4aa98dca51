// The placeholder tables and their replacement.
#include "run/placeholders.h"

#include <gtest/gtest.h>

namespace larkpost::run {
namespace {

// The fields are stored with struct tm's offsets (years since 1900, months from 0), which
// dateTable undoes, so each case can give plain calendar numbers.
base::LocalTime Time(int year, int month, int day, int hour, int minute, int second) {
  base::LocalTime t;
  t.tm.tm_year = year - 1900;
  t.tm.tm_mon = month - 1;
  t.tm.tm_mday = day;
  t.tm.tm_hour = hour;
  t.tm.tm_min = minute;
  t.tm.tm_sec = second;
  return t;
}

// Year 987 checks the four-digit padding of the year, and the midnight case checks that zero
// fields still take two digits.
TEST(Placeholders, DateTableIsZeroPadded) {
  struct Case {
    base::LocalTime time;
    const char* want;
  };
  const Case cases[] = {
      {Time(2024, 2, 3, 14, 5, 9), "2024-02-03 14:05:09"},
      {Time(1999, 12, 31, 23, 59, 59), "1999-12-31 23:59:59"},
      {Time(2000, 1, 1, 0, 0, 0), "2000-01-01 00:00:00"},
      {Time(987, 10, 10, 10, 10, 10), "0987-10-10 10:10:10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(
        replacePlaceholders("{year}-{month}-{day} {hour}:{minute}:{second}", dateTable(c.time)),
        c.want);
  }
}

TEST(Placeholders, ReplacesLeftToRightWithoutRecursion) {
  const placeholderTable dates = dateTable(Time(2024, 2, 3, 14, 5, 9));
  // The value of "{a}" is the key "{b}". "{a}{b}" giving "{b}B" shows that an inserted value is
  // never matched again.
  const placeholderTable tricky = {{"{a}", "{b}"}, {"{b}", "B"}};
  struct Case {
    const char* text;
    const placeholderTable* table;
    const char* want;
  };
  // In "{yea{month}r}", the outer '{' matches no key and is copied, then "{month}" matches at the
  // next '{'. "{orig_filename}" stays because only the given table counts.
  const Case cases[] = {
      {"", &dates, ""},
      {"plain", &dates, "plain"},
      {"{year}{month}{day}", &dates, "20240203"},
      {"{year}{year}", &dates, "20242024"},
      {"{{year}}", &dates, "{2024}"},
      {"{Year}{date}{ year}", &dates, "{Year}{date}{ year}"},
      {"{year", &dates, "{year"},
      {"year}", &dates, "year}"},
      {"{yea{month}r}", &dates, "{yea02r}"},
      {"{orig_filename}", &dates, "{orig_filename}"},
      {"{a}{b}", &tricky, "{b}B"},
      {"{{a}b}", &tricky, "{{b}b}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(replacePlaceholders(c.text, *c.table), c.want);
  }
}

// Dates are replaced first and the name last. In "x{orig_fileext}.{month}", {day} becomes 03,
// while the brace text of the name, inserted by the last pass, is kept as it is.
TEST(Placeholders, RenameAppliesDatesThenTheName) {
  const placeholderTable dates = dateTable(Time(2024, 2, 3, 14, 5, 9));
  struct Case {
    const char* rename;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"{orig_filename}_{year}{month}{day}{orig_fileext}", "export_a.csv", "export_a_20240203.csv"},
      {"{orig_filename}-old{orig_fileext}", ".profile", "-old.profile"},
      {"{orig_filename}{orig_fileext}.sent", "README", "README.sent"},
      {"{orig_filename}{orig_fileext}", "data.", "data."},
      {"{hour}{minute}{second}_{orig_filename}{orig_fileext}", "archive.tar.gz",
       "140509_archive.tar.gz"},
      // A name holding placeholder text is inserted as it is.
      {"{orig_filename}{orig_fileext}", "{year}.csv", "{year}.csv"},
      {"{orig_filename}_{day}{orig_fileext}", "x{orig_fileext}.{month}",
       "x{orig_fileext}_03.{month}"},
      {"", "a.csv", ""},
      {"fixed", "a.csv", "fixed"},
      {"{Orig_Filename}", "a.csv", "{Orig_Filename}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rename) + " / " + c.name);
    EXPECT_EQ(renamedName(c.rename, dates, c.name), c.want);
  }
}

// destinationFolder applies the date table alone, so the name placeholders are left as text.
TEST(Placeholders, DestinationTakesDatesOnly) {
  const placeholderTable dates = dateTable(Time(2024, 2, 3, 14, 5, 9));
  EXPECT_EQ(destinationFolder("/srv/export/sent/{year}/{month}", dates),
            "/srv/export/sent/2024/02");
  EXPECT_EQ(destinationFolder("/sent/{orig_filename}{orig_fileext}/{day}", dates),
            "/sent/{orig_filename}{orig_fileext}/03");
  EXPECT_EQ(destinationFolder("", dates), "");
}

}  // namespace
}  // namespace larkpost::run
