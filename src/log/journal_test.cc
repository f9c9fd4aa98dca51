#include "log/journal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "testing/temp_dir.h"

namespace larkpost::log {
namespace {

using testing::TempDir;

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

}  // namespace
}  // namespace larkpost::log
