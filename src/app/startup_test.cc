// The start-up sequence as an operator meets it: the built binary, its exit
// status and its two output streams.
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "app/flags.h"
#include "testing/run_binary.h"
#include "testing/temp_dir.h"

namespace larkpost::app {
namespace {

using testing::BinaryOptions;
using testing::BinaryPath;
using testing::ReadFile;
using testing::RunBinary;
using testing::TempDir;
using testing::WriteFile;

// Every log line starts with a bracketed date and time ending in Z or a signed hours:minutes
// offset.
const char kStamp[] = R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\])";
const std::string kVersionLine =
    std::string(kStamp) + R"(\[info\] larkpost [a-z0-9]+/[a-z0-9_]+ version [0-9a-f]{7}\.\d{8}\.\d{6}\n)";
// The runs that expect this line pass no -config, so configPath shows config.json; the log path
// may be anything.
const std::string kDebugLine =
    std::string(kStamp) + R"(\[debug\] main\.app\.initFlags: Command-line arguments: \{debug:true version:true configPath:config\.json logPath:[^}]*\}\n)";

BinaryOptions InDir(const TempDir& dir) {
  BinaryOptions o;
  o.cwd = dir.path();
  return o;
}

// regex_match must cover the whole text, so a pattern accounts for every line and its newline, and
// an empty pattern demands empty output.
bool Matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

TEST(Startup, ExitStatusesAndStreams) {
  TempDir dir;  // holds no configuration file
  const std::string usage = UsageText(BinaryPath());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out_pattern;
    std::string err;
  } cases[] = {
      {"unknown flag", {"-x"}, 2, "", "flag provided but not defined: -x\n" + usage},
      {"help", {"-h"}, 2, "", usage},
      {"two-dash help", {"--help"}, 2, "", usage},
      {"missing value", {"-debug", "-config"}, 2, "", "flag needs an argument: -config\n" + usage},
      {"bad boolean", {"-debug=yes"}, 2, "",
       "invalid boolean value \"yes\" for -debug: parse error\n" + usage},
      {"empty config", {"-config="}, 1,
       std::string(kStamp) + R"(\[error\] One or more required argument\(s\) are missing or empty\n\n\n)",
       usage},
      {"version without configuration", {"-version"}, 0, kVersionLine, ""},
      {"debug then version", {"-version", "-debug"}, 0, kDebugLine + kVersionLine, ""},
      {"log folder missing", {"-log", dir.Join("no/such/x.log"), "-version"}, 1,
       std::string(kStamp) +
           R"(\[error\] main\.app\.initFlags: Could not open logfile for writing: open )" +
           dir.Join("no/such/x.log") + R"(: No such file or directory\n)",
       ""},
  };
  // Parse errors and help exit 2 with usage on standard error and nothing on standard output; an
  // empty -config exits 1 with an error line and two blank lines instead.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunBinary(c.args, InDir(dir));
    EXPECT_EQ(run.exit_status, c.status);
    EXPECT_TRUE(Matches(run.out, c.out_pattern)) << run.out;
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(Startup, LogFileIsAppendedAndCreatedWithMode0640) {
  TempDir dir;
  const std::string existing = dir.Join("existing.log");
  WriteFile(existing, "earlier line\n");
  auto run = RunBinary({"-version", "-debug", "-log", existing}, InDir(dir));
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(Matches(run.out, kDebugLine + kVersionLine)) << run.out;
  // The log gets exactly what standard output got, after its earlier line, so an existing file is
  // appended to, not replaced.
  EXPECT_EQ(ReadFile(existing), "earlier line\n" + run.out);

  struct Case {
    mode_t umask;
    mode_t want;
  } cases[] = {{022, 0640}, {027, 0640}, {077, 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    const std::string fresh = dir.Join("fresh-" + std::to_string(c.umask) + ".log");
    // The child inherits this process's umask; it is restored at once so later cases and tests are
    // untouched.
    mode_t old = umask(c.umask);
    auto r = RunBinary({"-version", "-log", fresh});
    umask(old);
    EXPECT_EQ(r.exit_status, 0);
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want);
    EXPECT_TRUE(Matches(ReadFile(fresh), kVersionLine));
  }
}

TEST(Startup, LogFileGetsEveryLineWhenStandardOutputFails) {
  TempDir dir;
  const std::string log = dir.Join("app.log");
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "broken pipe");
    BinaryOptions options;
    options.close_stdout = closed;
    options.broken_stdout = !closed;
    // The log is emptied first because runs append to it, so each case checks only its own lines.
    WriteFile(log, "");
    auto run = RunBinary({"-debug", "-version", "-log", log}, options);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(Matches(ReadFile(log), kDebugLine + kVersionLine)) << ReadFile(log);
  }
}

// Under systemd, standard output is the journal when JOURNAL_STREAM names its
// device and inode; only then do its lines carry a syslog priority, and the
// -log file never does.
TEST(Startup, JournalPrioritiesOnlyWhenStandardOutputIsTheJournal) {
  TempDir dir;
  const std::string out = dir.Join("stdout");
  const std::string log = dir.Join("app.log");
  const std::string bare = kDebugLine + kVersionLine;
  const std::string prefixed = "<7>" + kDebugLine + "<6>" + kVersionLine;
  struct Case {
    const char* name;
    const char* journal_stream;  // a shell word; empty: unset
    const std::string& want;
  } cases[] = {
      {"names standard output", "\"$(stat -c %d:%i stdout)\"", prefixed},
      {"names another file", "\"$(stat -c %d:%i app.log)\"", bare},
      {"malformed", "\"$(stat -c %d:%i: stdout)x\"", bare},
      {"unset", "", bare},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(out, "");
    WriteFile(log, "");
    // The shell expands the word, so stat gives the device:inode of a file in dir; the malformed
    // case adds a colon and a trailing x.
    const std::string assign = *c.journal_stream
                                   ? std::string("JOURNAL_STREAM=") + c.journal_stream + " "
                                   : "unset JOURNAL_STREAM; ";
    // $0 is the binary path passed after the script; exec lets the binary replace the shell, so
    // its standard output is the file named stdout.
    const std::string script = "cd " + dir.path() + " && " + assign + "exec \"$0\" -debug " +
                               "-version -log app.log >stdout";
    auto r = testing::RunProgram("/bin/sh", {"-c", script, BinaryPath()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // <7> marks debug and <6> info, the syslog priorities, and they appear only in the first case;
    // the log file stays bare in all four.
    EXPECT_TRUE(Matches(ReadFile(out), c.want)) << ReadFile(out);
    EXPECT_TRUE(Matches(ReadFile(log), bare)) << ReadFile(log);
  }
}

}  // namespace
}  // namespace larkpost::app
