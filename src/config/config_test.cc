// Loading the configuration file as start-up does, and the filter cache.
#include "config/config.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "config/load_config.h"
#include "testing/run_binary.h"
#include "testing/temp_dir.h"

namespace larkpost::config {
namespace {

// Each case compiles the filter into a fresh appConfig and tests it with RE2::PartialMatch. An
// unanchored pattern therefore matches anywhere in the name, and an empty pattern matches every
// name, the empty one included.
TEST(GetFilesSourceRegex, SearchesAnywhereInTheName) {
  struct Case {
    const char* regex;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"", "anything", true},
      {"", "", true},
      {"csv", "report.csv.bak", true},
      {"^export_.*\\.csv$", "export_1.csv", true},
      {"^export_.*\\.csv$", "export_1.csv.bak", false},
      {"^export_.*\\.csv$", "old_export_1.csv", false},
      {"(?i)^REPORT\\d+$", "report42", true},
      {"^a.b$", "a\nb", false},  // . does not match a line feed
      {"^\\p{Greek}+$", "αβγ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.regex) + " ~ " + c.name);
    // A new config per case is needed because the first successful compile is cached and would
    // otherwise serve every later pattern.
    appConfig config;
    config.Files.SourceRegex = c.regex;
    auto re = config.getFilesSourceRegex();
    ASSERT_TRUE(re.ok()) << re.error().message();
    EXPECT_EQ(RE2::PartialMatch(c.name, **re), c.match);
  }
}

TEST(GetFilesSourceRegex, CompilesOnceAndCachesOnlySuccess) {
  appConfig config;
  // "(" does not compile, so this call must fail and leave nothing cached.
  config.Files.SourceRegex = "(";
  auto failed = config.getFilesSourceRegex();
  ASSERT_FALSE(failed.ok());
  // The compiler's words, without the part of the expression they quote.
  EXPECT_EQ(failed.error().message(), "missing )");
  // Only a successful compile is stored in sourceRegex. A failure leaves it null, so the next call
  // compiles the new text afresh.
  EXPECT_EQ(config.Files.sourceRegex, nullptr);

  config.Files.SourceRegex = "^a";
  auto first = config.getFilesSourceRegex();
  ASSERT_TRUE(first.ok());
  // Later calls return the filter compiled first, whatever the text says now.
  config.Files.SourceRegex = "^b";
  auto second = config.getFilesSourceRegex();
  ASSERT_TRUE(second.ok());
  // The same RE2 pointer comes back, not merely an equal pattern, because the second call never
  // reads SourceRegex again.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*second)->pattern(), "^a");
}

// Loads the file at `path`, as start-up does.
base::Status Load(const std::string& path, appConfig* loaded = nullptr) {
  // The load runs with no logger, so the advice about who can read a secret file is skipped. The
  // copy into `loaded` happens even on failure, so a caller sees whatever was decoded before the
  // error.
  appConfig config;
  base::Status st = LoadConfig(path, &config, nullptr);
  if (loaded != nullptr) *loaded = config;
  return st;
}

TEST(InitConfig, LoadsTheFileAndCompilesTheFilter) {
  testing::TempDir dir;
  std::string path = dir.Join("config.json");
  // The raw string holds a JSON-escaped backslash, so the decoded pattern is \.csv$, the text the
  // pattern() check expects.
  testing::WriteFile(path, R"({"smtp": {"host": "localhost", "port": 25},
                              "files": {"source": "out", "source_regex": "\\.csv$"}})");
  appConfig loaded;
  base::Status st = Load(path, &loaded);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(loaded.SMTP.Host, "localhost");
  EXPECT_EQ(loaded.SMTP.Port, 25);
  EXPECT_EQ(loaded.Files.Source, "out");
  // LoadConfig ends by calling getFilesSourceRegex, so a successful load leaves the filter already
  // compiled.
  ASSERT_NE(loaded.Files.sourceRegex, nullptr);
  EXPECT_EQ(loaded.Files.sourceRegex->pattern(), "\\.csv$");
}

TEST(InitConfig, NamesTheStepThatFailed) {
  testing::TempDir dir;
  std::string fifo = dir.Join("fifo");
  // The pipe has no writer. Rejecting it as not a regular file makes this case fail at once rather
  // than wait on the open.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string bad_json = dir.Join("bad.json");
  testing::WriteFile(bad_json, R"({"smtp": {"port": "587"}})");
  std::string bad_regex = dir.Join("regex.json");
  testing::WriteFile(bad_regex, R"({"files": {"source_regex": "(unclosed"}})");

  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  // Each message starts with the prefix LoadConfig gives its failing step, then the cause. The bad
  // value names its key and the kind of value found, never the text "587".
  const Case cases[] = {
      {"missing file", dir.Join("missing.json"),
       "Could not open configuration file for reading: open " + dir.Join("missing.json") +
           ": No such file or directory"},
      // Neither may block or be read without end.
      {"folder", dir.path(),
       "Could not open configuration file for reading: open " + dir.path() + ": Is a directory"},
      {"named pipe", fifo,
       "Could not open configuration file for reading: open " + fifo + ": not a regular file"},
      {"device", "/dev/zero",
       "Could not open configuration file for reading: open /dev/zero: not a regular file"},
      {"bad value", bad_json,
       "Could not decode configuration: smtp.port: found a string; expected a whole number from "
       "0 to 65535"},
      {"bad filter", bad_regex,
       "Could not parse source filter regex: missing )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = Load(c.path);
    EXPECT_EQ(st.message(), c.want);
  }
}

// This runs the built program itself. It writes the load error to standard output, behind a level
// tag, and exits with status 1. Since 70000 exceeds 65535, the message says "above 65535" without
// repeating the digits.
TEST(InitConfig, BadFileEndsTheProcessWithStatusOne) {
  testing::TempDir dir;
  std::string path = dir.Join("config.json");
  testing::WriteFile(path, "{\"smtp\": {\"port\": 70000}}");
  testing::BinaryRun run = testing::RunBinary({"-config", path});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.out.find("][error] Could not decode configuration: smtp.port: found a number "
                         "above 65535; expected a whole number from 0 to 65535\n"),
            std::string::npos)
      << run.out;
  // Nothing reaches standard error; the failure is reported through the log alone.
  EXPECT_EQ(run.err, "");
}

// The path case of a NUL written as \u0000: the C calls would see "outbox"
// while the name shown and joined is "outbox\0/../victim". The load fails
// before any folder is touched or any server is called.
TEST(InitConfig, ANulInAPathStopsTheRunBeforeAnythingIsTouched) {
  // Two sibling folders each hold a.csv. Both files must be unchanged afterwards, proving
  // delete_source_files acted on neither folder.
  testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("outbox").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.Join("victim").c_str(), 0700), 0);
  testing::WriteFile(dir.Join("outbox/a.csv"), "outbox\n");
  testing::WriteFile(dir.Join("victim/a.csv"), "victim\n");
  testing::WriteFile(dir.Join("config.json"),
                     R"({"smtp": {"host": "127.0.0.1", "port": 9, "username": "u"},
                         "mail": {"from": "a@example.org", "to": ["b@example.org"]},
                         "files": {"source": "outbox\u0000/../victim",
                                   "delete_source_files": true}})");
  testing::BinaryOptions options;
  // The configuration path is relative, so the run uses the temporary folder as its working
  // folder, and outbox and victim resolve inside it.
  options.cwd = dir.path();
  testing::BinaryRun run = testing::RunBinary({"-config", "config.json"}, options);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.out.find("][error] Could not decode configuration: files.source contains a NUL "
                         "byte\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(testing::ReadFile(dir.Join("outbox/a.csv")), "outbox\n");
  EXPECT_EQ(testing::ReadFile(dir.Join("victim/a.csv")), "victim\n");
}

}  // namespace
}  // namespace larkpost::config
