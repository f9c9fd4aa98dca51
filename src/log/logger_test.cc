/*
 * Tests level names and ordering, and the logger from NewLogger, against in-memory writers. The
 * clock is pinned to FixedTime and, where the stamp is compared, the zone is set with ScopedTz, so
 * each expected line is an exact string. The tests cover filtering by minimum, one Write per line,
 * escaping of text arguments, the setters, passing on a writer's failure and the exit of Fatalf.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/writers.h"

namespace larkpost::log {
namespace {

using testing::FailingWriter;
using testing::ScopedTz;
using testing::StringWriter;

// 2020-01-27T11:23:15Z.
base::TimePoint FixedTime() { return std::chrono::system_clock::from_time_t(1580124195); }

// A Level that is not a `level`.
class ForeignLevel final : public Level {
 public:
  // Answers true for any line, but level::Includes rejects it as a line's level, so a foreign line
  // never passes a level minimum.
  bool Includes(const Level*) const override { return true; }
  std::string_view String() const override { return "foreign"; }
};

TEST(Level, NamesAndInclusion) {
  EXPECT_EQ(kDebug.String(), "debug");
  EXPECT_EQ(kInfo.String(), "info");
  EXPECT_EQ(kWarning.String(), "warning");
  EXPECT_EQ(kError.String(), "error");
  EXPECT_EQ(level(15).String(), "general");
  EXPECT_EQ(level(255).String(), "general");

  ForeignLevel foreign;
  EXPECT_TRUE(kInfo.Includes(&kInfo));
  EXPECT_TRUE(kInfo.Includes(&kError));
  EXPECT_FALSE(kInfo.Includes(&kDebug));
  // The highest value passes every level minimum, and as a minimum it drops all four named levels.
  const level top(255);
  EXPECT_TRUE(kDebug.Includes(&top));  // compared as unsigned 8-bit values
  EXPECT_FALSE(top.Includes(&kError));
  EXPECT_FALSE(kDebug.Includes(&foreign));
  EXPECT_FALSE(kDebug.Includes(nullptr));
}

TEST(Logger, FiltersByMinimumLevel) {
  ScopedTz tz("UTC0");
  // 15 lies between info (10) and warning (20), so the info minimum keeps it and the warning
  // minimum drops it; 31 lies above error (30), so that minimum drops every line here.
  const level unnamed(15);
  const level above(31);
  ForeignLevel foreign;
  struct Case {
    const char* name;
    const Level* minimum;
    std::string want;
  } cases[] = {
      {"info drops debug", &kInfo,
       "[2020-01-27T11:23:15Z][info] i\n[2020-01-27T11:23:15Z][warning] w\n"
       "[2020-01-27T11:23:15Z][error] e\n[2020-01-27T11:23:15Z][general] g\n"},
      {"debug keeps all", &kDebug,
       "[2020-01-27T11:23:15Z][debug] d\n[2020-01-27T11:23:15Z][info] i\n"
       "[2020-01-27T11:23:15Z][warning] w\n[2020-01-27T11:23:15Z][error] e\n"
       "[2020-01-27T11:23:15Z][general] g\n"},
      {"warning drops general 15", &kWarning,
       "[2020-01-27T11:23:15Z][warning] w\n[2020-01-27T11:23:15Z][error] e\n"},
      {"above error drops every named level", &above, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriter out;
    auto log = NewLogger(&out, *c.minimum, FixedTime);
    EXPECT_TRUE(log->Debugf("d").ok());
    EXPECT_TRUE(log->Infof("i").ok());
    EXPECT_TRUE(log->Warningf("w").ok());
    EXPECT_TRUE(log->Errorf("e").ok());
    EXPECT_TRUE(log->Logf(unnamed, "g").ok());
    // Against a level minimum, level::Includes never passes a foreign level, so this line is
    // dropped in every case and the call still returns OK.
    EXPECT_TRUE(log->Logf(foreign, "never written").ok());
    EXPECT_EQ(out.data, c.want);
  }
}

TEST(Logger, WritesOneLinePerCallInTheLocalZone) {
  // XXX-1 is a POSIX zone one hour east of UTC, so the fixed 11:23:15Z is stamped as
  // 12:23:15+01:00.
  ScopedTz tz("XXX-1");
  StringWriter out;
  auto log = NewLogger(&out, kInfo, FixedTime);
  EXPECT_TRUE(log->Infof("file {} has {} bytes", "a.csv", 42).ok());
  // The logger adds its own line feed after the message's two, giving three, yet this is still one
  // Write per call.
  EXPECT_TRUE(log->Errorf("two line feeds\n\n").ok());
  EXPECT_EQ(out.data,
            "[2020-01-27T12:23:15+01:00][info] file a.csv has 42 bytes\n"
            "[2020-01-27T12:23:15+01:00][error] two line feeds\n\n\n");
  EXPECT_EQ(out.writes, 2);
}

// Text from outside (a server's reply, a file name) cannot end a line, forge
// one, or send control sequences to a terminal: every text argument has its
// control characters escaped as names are, while the format's own text and
// names quoted before stay as they are.
TEST(Logger, EscapesControlCharactersInTextArguments) {
  ScopedTz tz("UTC0");
  struct Case {
    const char* name;
    std::string arg;
    std::string want;  // the line's message
  } cases[] = {
      {"line break forging a line",
       "550 no\r\n[2020-01-27T11:23:15Z][info] Mail sent, all files handled",
       "sent: 550 no\\r\\n[2020-01-27T11:23:15Z][info] Mail sent, all files handled"},
      {"terminal escape sequence", "\x1b[2J\x1b]0;owned\x07", "sent: \\x1b[2J\\x1b]0;owned\\a"},
      {"NUL, DEL, tab", std::string("a\0b\x7f\tc", 6), "sent: a\\x00b\\x7f\\tc"},
      {"C1 control and invisible characters", "\xc2\x9b" "31m \xe2\x80\xae" "fdp.exe",
       "sent: \\u009b31m \\u202efdp.exe"},
      {"byte that is not UTF-8", "caf\xe9", "sent: caf\\xe9"},
      {"quotes, backslashes and printable UTF-8 kept", R"(say "hi" \ n é)",
       R"(sent: say "hi" \ n é)"},
      {"a name quoted before is not escaped twice", R"("new\nline \"x\".csv")",
       R"(sent: "new\nline \"x\".csv")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriter out;
    auto log = NewLogger(&out, kDebug, FixedTime);
    // The format's own prefix stays as written; only the argument is escaped, and the line still
    // reaches the writer whole.
    EXPECT_TRUE(log->Errorf("sent: {}", c.arg).ok());
    EXPECT_EQ(out.data, "[2020-01-27T11:23:15Z][error] " + c.want + "\n");
    EXPECT_EQ(out.writes, 1);
  }

  // Every way of passing a text is covered; numbers and the format's own
  // line feeds are untouched.
  StringWriter out;
  auto log = NewLogger(&out, kDebug, FixedTime);
  // A pointer, a view and a string all convert to std::string_view and so are escaped, while the
  // integer is formatted as given; {:>4} pads the escaped two-character text, giving two blanks.
  const char* pointer = "p\n";
  const std::string_view view = "v\n";
  EXPECT_TRUE(log->Logf(kInfo, "{} {} {} {} {:>4}|\n", pointer, view, std::string("s\n"), 42,
                        "\n").ok());
  EXPECT_TRUE(log->Warningf("{}", "w\r").ok());
  EXPECT_EQ(out.data,
            "[2020-01-27T11:23:15Z][info] p\\n v\\n s\\n 42   \\n|\n\n"
            "[2020-01-27T11:23:15Z][warning] w\\r\n");
}

TEST(Logger, SettersReplaceWriterAndMinimum) {
  ScopedTz tz("UTC0");
  StringWriter first, second;
  // The info minimum drops the first debug line; after both setters the next one passes and goes
  // only to second.
  auto log = NewLogger(&first, kInfo, FixedTime);
  EXPECT_TRUE(log->Debugf("dropped").ok());
  log->SetMinLevel(kDebug);
  log->SetWriter(&second);
  EXPECT_TRUE(log->Debugf("kept").ok());
  EXPECT_EQ(first.data, "");
  EXPECT_EQ(second.data, "[2020-01-27T11:23:15Z][debug] kept\n");
}

TEST(Logger, ReturnsTheWritersFailure) {
  FailingWriter failing("disk full");
  auto log = NewLogger(&failing, kInfo, FixedTime);
  base::Status st = log->Infof("lost");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "disk full");
  // A dropped line is not a failure and reaches no writer.
  EXPECT_TRUE(log->Debugf("below minimum").ok());
  EXPECT_EQ(failing.writes, 1);
}

TEST(LoggerDeathTest, FatalfLogsAtErrorAndExitsWithOne) {
  // The threadsafe style re-runs the test binary for the child instead of forking in place.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child writes to standard error, which EXPECT_EXIT matches against the pattern, and ExitNow
  // ends it with status 1 before the block can return.
  EXPECT_EXIT(
      {
        base::FdWriter err(2, "/dev/stderr");
        auto log = NewLogger(&err, kInfo, FixedTime);
        log->Fatalf("cannot go on: {}", "reason");
      },
      ::testing::ExitedWithCode(1), R"(\]\[error\] cannot go on: reason)");
}

}  // namespace
}  // namespace larkpost::log
