#include "log/journal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "log/level.h"
#include "log/logger.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/writers.h"

namespace larkpost::log {
namespace {

using testing::FailingWriter;
using testing::ScopedTz;
using testing::StringWriter;
using testing::TempDir;

// 2020-01-27T11:23:15Z.
base::TimePoint FixedTime() { return std::chrono::system_clock::from_time_t(1580124195); }

// Stands for the app's fan-out with -log: every write goes to standard
// output, then to the log file.
class Tee final : public base::Writer {
 public:
  Tee(base::Writer* out, base::Writer* file) : out_(out), file_(file) {}
  base::Status Write(std::string_view data) override {
    base::Status out = out_->Write(data);
    base::Status file = file_->Write(data);
    return out.ok() ? file : out;
  }

 private:
  base::Writer* out_;
  base::Writer* file_;
};

// A Level that is not a `level` and passes any minimum of its own kind.
class ForeignLevel final : public Level {
 public:
  bool Includes(const Level*) const override { return true; }
  std::string_view String() const override { return "foreign"; }
};

// Sets JOURNAL_STREAM, or unsets it for nullptr, for its lifetime.
class ScopedJournalStream {
 public:
  explicit ScopedJournalStream(const char* value) {
    if (const char* old = ::getenv("JOURNAL_STREAM")) old_ = old;
    Set(value);
  }
  ~ScopedJournalStream() { Set(old_ ? old_->c_str() : nullptr); }
  ScopedJournalStream(const ScopedJournalStream&) = delete;
  ScopedJournalStream& operator=(const ScopedJournalStream&) = delete;

 private:
  static void Set(const char* value) {
    if (value != nullptr) {
      ::setenv("JOURNAL_STREAM", value, 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }
  std::optional<std::string> old_;
};

TEST(JournalStream, NamesOnlyTheExactDeviceAndInode) {
  const dev_t dev = 2049;
  const ino_t ino = 1234567;
  struct Case {
    const char* name;
    const char* value;
    bool want;
  } cases[] = {
      {"device and inode", "2049:1234567", true},
      {"unset", nullptr, false},
      {"empty", "", false},
      {"another inode", "2049:1234568", false},
      {"another device", "2050:1234567", false},
      {"swapped", "1234567:2049", false},
      {"three fields", "2049:1234567:3", false},
      {"not a number", "x:1234567", false},
      {"hexadecimal", "0x801:1234567", false},
      {"trailing line feed", "2049:1234567\n", false},
      {"trailing blank", "2049:1234567 ", false},
      {"leading blank", " 2049:1234567", false},
      {"plus sign", "+2049:1234567", false},
      {"minus sign", "-2049:1234567", false},
      {"two colons", "2049::1234567", false},
      {"no inode", "2049:", false},
      {"no device", ":1234567", false},
      {"blank for colon", "2049 1234567", false},
      {"device past 64 bits, wrapping to 2049", "18446744073709553665:1234567", false},
      {"inode past 64 bits, wrapping to 1234567", "2049:18446744073710786183", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsJournalStream(c.value, dev, ino), c.want);
  }
  // The whole 64-bit range is read.
  EXPECT_TRUE(IsJournalStream("18446744073709551615:18446744073709551614",
                              static_cast<dev_t>(UINT64_MAX), static_cast<ino_t>(UINT64_MAX - 1)));
}

// Two real files stand for standard output: the one JOURNAL_STREAM names is
// the journal, the other is not, whatever the variable says.
TEST(JournalStream, ComparesTheVariableWithTheDescriptorsFile) {
  TempDir dir;
  base::UniqueFd journal(::open(dir.Join("journal").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  base::UniqueFd other(::open(dir.Join("other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(journal.valid() && other.valid());
  struct stat st;
  ASSERT_EQ(::fstat(journal.get(), &st), 0);
  const std::string names_journal = fmt::format("{}:{}", st.st_dev, st.st_ino);

  {
    ScopedJournalStream env(names_journal.c_str());
    EXPECT_TRUE(FdIsJournal(journal.get()));
    EXPECT_FALSE(FdIsJournal(other.get()));
    EXPECT_FALSE(FdIsJournal(-1));  // fstat fails
  }
  {
    ScopedJournalStream env(nullptr);
    EXPECT_FALSE(FdIsJournal(journal.get()));
  }
  {
    ScopedJournalStream env((names_journal + "x").c_str());
    EXPECT_FALSE(FdIsJournal(journal.get()));
  }
}

// Wired as the app does it with -log: the priority goes to standard output,
// in the same write as the line, and never to the log file.
TEST(JournalPriorityWriter, PrefixesStandardOutputByLevelButNotTheLogFile) {
  const level below_info(5), below_warning(15), below_error(25), above_error(31), top(255);
  struct Case {
    const char* name;
    const Level* lv;
    std::string prefix;
  } cases[] = {
      {"debug", &kDebug, "<7>"},
      {"info", &kInfo, "<6>"},
      {"warning", &kWarning, "<4>"},
      {"error", &kError, "<3>"},
      {"between debug and info", &below_info, "<7>"},
      {"between info and warning", &below_warning, "<6>"},
      {"between warning and error", &below_error, "<4>"},
      {"above error", &above_error, "<3>"},
      {"highest", &top, "<3>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriter out, file;
    JournalPriorityWriter journal(&out);
    Tee tee(&journal, &file);
    auto log = NewLogger(&tee, kDebug, FixedTime);
    log->SetLevelListener(&journal);
    EXPECT_TRUE(log->Logf(*c.lv, "line").ok());
    EXPECT_EQ(file.data.substr(0, 1), "[");
    EXPECT_EQ(out.data, c.prefix + file.data);
    EXPECT_EQ(out.writes, 1);
  }
}

TEST(JournalPriorityWriter, PrefixesOnlyTheLinesOfAnAnnouncedWrite) {
  ScopedTz tz("UTC0");
  StringWriter out;
  JournalPriorityWriter journal(&out);
  ForeignLevel foreign;
  auto log = NewLogger(&journal, foreign, FixedTime);
  log->SetLevelListener(&journal);

  // Each line of a message the format breaks gets the priority; empty lines
  // stay empty.
  EXPECT_TRUE(log->Errorf("first\nsecond\n\n").ok());
  // A write with no announcement of its own does not take the last one.
  EXPECT_TRUE(journal.Write("bare\n").ok());
  // A level the priorities do not know gets none.
  EXPECT_TRUE(log->Logf(foreign, "foreign").ok());
  // Without the listener the logger announces nothing.
  log->SetLevelListener(nullptr);
  EXPECT_TRUE(log->Warningf("unannounced").ok());
  EXPECT_EQ(out.data,
            "<3>[2020-01-27T11:23:15Z][error] first\n<3>second\n\n\n"
            "bare\n"
            "[2020-01-27T11:23:15Z][foreign] foreign\n"
            "[2020-01-27T11:23:15Z][warning] unannounced\n");

  // A dropped line is not announced, so it leaves nothing for the next write.
  StringWriter dropped_out;
  JournalPriorityWriter dropped_journal(&dropped_out);
  auto info_log = NewLogger(&dropped_journal, kInfo, FixedTime);
  info_log->SetLevelListener(&dropped_journal);
  EXPECT_TRUE(info_log->Debugf("below the minimum").ok());
  EXPECT_TRUE(dropped_journal.Write("bare\n").ok());
  EXPECT_EQ(dropped_out.data, "bare\n");
}

TEST(JournalPriorityWriter, ReturnsTheWritersFailure) {
  FailingWriter failing("write /dev/stdout: Broken pipe");
  JournalPriorityWriter journal(&failing);
  auto log = NewLogger(&journal, kInfo, FixedTime);
  log->SetLevelListener(&journal);
  base::Status st = log->Errorf("lost");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "write /dev/stdout: Broken pipe");
}

}  // namespace
}  // namespace larkpost::log
