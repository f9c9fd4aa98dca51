/*
 * Checks ParseFlags against a table of command lines, UsageText against its full expected text,
 * and FormatFlags against the record's printed form. Parsed records are compared through
 * FormatFlags, so one string comparison covers every member at once.
 */
#include "app/flags.h"

#include <vector>

#include <gtest/gtest.h>

namespace larkpost::app {
namespace {

using Outcome = FlagsParse::Outcome;

TEST(ParseFlags, FollowsTheCommandLineRules) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    Outcome outcome;
    // Missing initializers keep their defaults. So {} means configPath "config.json", and a
    // four-value list leaves check and dryRun false.
    Flags want;  // when kOk
    // An empty string is expected for kOk and kHelp too, because the error is compared in every
    // case.
    std::string error;
  } cases[] = {
      {"no arguments", {}, Outcome::kOk, {}, ""},
      {"one dash", {"-config", "x.json"}, Outcome::kOk, {false, false, "x.json", ""}, ""},
      {"two dashes", {"--config", "x.json"}, Outcome::kOk, {false, false, "x.json", ""}, ""},
      {"equals", {"-config=x.json"}, Outcome::kOk, {false, false, "x.json", ""}, ""},
      {"two dashes equals", {"--config=x.json"}, Outcome::kOk, {false, false, "x.json", ""}, ""},
      {"value keeps later equals", {"-config=a=b"}, Outcome::kOk, {false, false, "a=b", ""}, ""},
      {"text flag takes a dash value", {"-log", "-debug"}, Outcome::kOk,
       {false, false, "config.json", "-debug"}, ""},
      {"boolean never takes the next argument", {"-debug", "false", "-config", "x.json"},
       Outcome::kOk, {true, false, "config.json", ""}, ""},
      {"boolean false", {"-debug=false"}, Outcome::kOk, {}, ""},
      {"boolean spellings", {"-debug=T", "-version=1"}, Outcome::kOk,
       {true, true, "config.json", ""}, ""},
      {"check and dry run", {"-check", "--dry-run=true"}, Outcome::kOk,
       {false, false, "config.json", "", true, true}, ""},
      {"last value wins", {"-config", "a", "-config=b", "-debug", "-debug=0"}, Outcome::kOk,
       {false, false, "b", ""}, ""},
      {"double dash ends parsing", {"--", "-debug"}, Outcome::kOk, {}, ""},
      {"non-flag ends parsing", {"run", "-debug"}, Outcome::kOk, {}, ""},
      {"lone dash ends parsing", {"-", "-debug"}, Outcome::kOk, {}, ""},
      {"empty config value", {"-config="}, Outcome::kOk, {false, false, "", ""}, ""},
      {"empty next argument", {"-config", ""}, Outcome::kOk, {false, false, "", ""}, ""},
      {"help", {"-h"}, Outcome::kHelp, {}, ""},
      {"long help with value", {"--help=yes"}, Outcome::kHelp, {}, ""},
      {"help after a flag", {"-debug", "-help", "-x"}, Outcome::kHelp, {}, ""},
      {"unknown flag", {"-x"}, Outcome::kError, {}, "flag provided but not defined: -x"},
      {"names are case-sensitive", {"-Debug"}, Outcome::kError, {},
       "flag provided but not defined: -Debug"},
      {"missing value", {"-config"}, Outcome::kError, {}, "flag needs an argument: -config"},
      {"bad boolean", {"-debug=yes"}, Outcome::kError, {},
       R"(invalid boolean value "yes" for -debug: parse error)"},
      {"bad boolean empty", {"-version="}, Outcome::kError, {},
       R"(invalid boolean value "" for -version: parse error)"},
      {"three dashes", {"---debug"}, Outcome::kError, {}, "bad flag syntax: ---debug"},
      {"equals first", {"-=x"}, Outcome::kError, {}, "bad flag syntax: -=x"},
      {"two dashes equals first", {"--=x"}, Outcome::kError, {}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlagsParse got = ParseFlags(c.args);
    EXPECT_EQ(got.outcome, c.outcome);
    // This shows that only failures fill in error.
    EXPECT_EQ(got.error, c.error);
    if (c.outcome == Outcome::kOk) {
      // Values are compared only for kOk. A help or error result carries default flags, which the
      // test does not check.
      EXPECT_EQ(FormatFlags(got.flags), FormatFlags(c.want));
    }
  }
}

TEST(UsageText, ListsTheFlagsInByteOrder) {
  // The expected order is check, config, debug, dry-run, log, version. Only -config has a
  // non-empty default, quoted. Every name is longer than one letter, so each help text sits on its
  // own indented line.
  EXPECT_EQ(UsageText("/usr/bin/larkpost"),
            "Usage of /usr/bin/larkpost:\n"
            "  -check\n"
            "    \tconnect and log in as configured, then quit: send nothing, touch no file\n"
            "  -config string\n"
            "    \tconfiguration file path (required) (default \"config.json\")\n"
            "  -debug\n"
            "    \tenable debug logging\n"
            "  -dry-run\n"
            "    \tshow what a run would send and do with each file, without connecting "
            "(with -check: connect and log in too, for the server's size limit)\n"
            "  -log string\n"
            "    \tlog file path\n"
            "  -version\n"
            "    \tprint version and exit\n");
}

TEST(FormatFlags, PrintsTheRecordInDeclarationOrder) {
  // The partial initializer leaves check and dryRun false, as the printed text shows.
  EXPECT_EQ(FormatFlags(Flags{true, false, "config.json", ""}),
            "{debug:true version:false configPath:config.json logPath: check:false dryRun:false}");
  // Values are printed unquoted, so the space in "a b" shows as is.
  EXPECT_EQ(FormatFlags(Flags{false, true, "a b", "/var/log/x", true, true}),
            "{debug:false version:true configPath:a b logPath:/var/log/x check:true dryRun:true}");
}

}  // namespace
}  // namespace larkpost::app
