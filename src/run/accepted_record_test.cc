// The record of accepted files: a file the server accepted is mailed once,
// however often its handling fails; a new version under its name is a new
// file; jobs that leave their files keep no record.
#include "run/accepted_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "run/source_file.h"
#include "testing/run_fixture.h"

namespace larkpost::run {
namespace {

using Lines = std::vector<std::string>;
using testing::FakeClient;

class AcceptedRecordTest : public testing::RunFixture {
 protected:
  // The names the last message carried, without the folder.
  Lines Sent() const {
    Lines names;
    for (const FakeClient::SentFile& f : client_.files) {
      names.push_back(f.name.substr(f.name.rfind('/') + 1));
    }
    return names;
  }
  // The record files in the state folder.
  Lines RecordFiles() const {
    Lines names;
    for (const std::string& entry : testing::Tree(state_.path())) names.push_back(entry.substr(0, entry.find('=')));
    return names;
  }
};

// Every line a record holds reads back as written; a line cut short or
// garbled anywhere never reads as a line at all.
TEST(RecordLine, RoundTripsAndRefusesEveryCutOrGarbledLine) {
  for (const std::string& name : {std::string("report.csv"), std::string("a b%c"),
                                 std::string("line\nbreak\ttab"), std::string("Grüße \x01\x7f.txt")}) {
    SCOPED_TRACE(name);
    recordEntry entry;
    entry.token = "0123456789abcdef";
    entry.name = name;
    entry.message_id = "0123456789abcdef0123456789abcdef";
    entry.accepted_at = 1706965509;
    entry.seen.st_dev = 65024;
    entry.seen.st_ino = 12345;
    entry.seen.st_mode = S_IFREG | 0644;
    entry.seen.st_size = 42;
    entry.seen.st_mtim = {1706965000, 123456789};
    entry.seen.st_ctim = {1706965001, 5};
    recordEntry copy;
    copy.kind = recordEntry::Kind::kCopy;
    copy.token = "fedcba9876543210";
    copy.folder = "/srv/sent dir/2024";
    copy.target = "sub/" + name;
    for (const recordEntry* written : {&entry, &copy}) {
      const std::string line = formatRecordLine(*written);
      EXPECT_EQ(line.find_first_of("\n\r\t"), std::string::npos) << line;
      recordEntry back;
      ASSERT_TRUE(parseRecordLine(line, &back)) << line;
      EXPECT_EQ(formatRecordLine(back), line);
      EXPECT_EQ(back.kind, written->kind);
      EXPECT_EQ(back.token, written->token);
      EXPECT_EQ(back.name, written->name);
      EXPECT_EQ(back.folder, written->folder);
      EXPECT_EQ(back.target, written->target);
      EXPECT_TRUE(sameFileState(back.seen, written->seen));
      EXPECT_EQ(back.seen.st_mode, written->seen.st_mode);
      // Cut at any byte, or with any byte changed: not a line.
      for (size_t cut = 0; cut < line.size(); ++cut) {
        EXPECT_FALSE(parseRecordLine(line.substr(0, cut), &back)) << line.substr(0, cut);
        std::string garbled = line;
        garbled[cut] = garbled[cut] == '1' ? '2' : '1';
        EXPECT_FALSE(parseRecordLine(garbled, &back)) << garbled;
      }
    }
  }
  recordEntry ignored;
  for (const char* bad : {"", "v1", "v3 A 0123456789abcdef", "v1 1 2 100644 3 1.0 1.0 5 - ",
                          "v1 1 2 100644 3 1.0 1.0 5 - a%2", "v1 1 2 100644 3 1.x 1.0 5 - a",
                          "v1 1 2 100644 3 1.0 1.0 5 - ..%2Fx", "v1 1 2 100644 3 1.0 1.0 5 - .."}) {
    EXPECT_FALSE(parseRecordLine(bad, &ignored)) << bad;
  }
}

// Records written by the first format stay readable: their files keep one
// token, the same on every reading, so a file taken out under it is found.
TEST(RecordLine, ReadsTheFirstFormat) {
  const std::string line = "v1 65024 12345 100644 42 1706965000.123456789 1706965001.000000005 "
                           "1706965509 0123456789abcdef0123456789abcdef a%20b.csv";
  recordEntry entry;
  ASSERT_TRUE(parseRecordLine(line, &entry));
  EXPECT_EQ(entry.kind, recordEntry::Kind::kAccepted);
  EXPECT_EQ(entry.name, "a b.csv");
  EXPECT_EQ(entry.seen.st_ino, 12345u);
  EXPECT_EQ(entry.token.size(), 16u);
  recordEntry again;
  ASSERT_TRUE(parseRecordLine(line, &again));
  EXPECT_EQ(again.token, entry.token);
}

TEST(StateDirectory, SettingThenSystemdThenXdgThenHome) {
  struct Case {
    const char* configured;
    const char* state_directory;
    const char* xdg;
    const char* home;
    const char* want;
  } cases[] = {
      {"/srv/state", "/var/lib/larkpost/x", "/x", "/root", "/srv/state"},
      {"", "/var/lib/larkpost/exports:/var/lib/other", "/x", "/root", "/var/lib/larkpost/exports"},
      {"", nullptr, "/home/u/.state", "/home/u", "/home/u/.state/larkpost"},
      {"", nullptr, "relative", "/home/u", "/home/u/.local/state/larkpost"},
      {"", "", nullptr, "/home/u", "/home/u/.local/state/larkpost"},
      {"", nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto getenv = [&](const char* name) -> const char* {
      if (std::string(name) == "STATE_DIRECTORY") return c.state_directory;
      if (std::string(name) == "XDG_STATE_HOME") return c.xdg;
      if (std::string(name) == "HOME") return c.home;
      return nullptr;
    };
    EXPECT_EQ(stateDirectory(c.configured, getenv), c.want);
  }
}

// A move that keeps failing must not have the file mailed every night: the
// record says it was accepted, so the next run only tries the move again.
TEST_F(AcceptedRecordTest, AFileWhoseMoveFailedIsNotMailedAgainOnlyMovedOnceItCan) {
  Put("a.csv", "A");
  Put("b.csv", "B");
  Files().MoveSourceFiles = true;
  Files().Destination = dir_.Join("sent");
  ASSERT_EQ(::mkdir(dir_.Join("sent").c_str(), 0755), 0);
  testing::WriteFile(dir_.Join("sent/a.csv"), "an older a.csv");
  EXPECT_FALSE(Run());
  EXPECT_EQ(Sent(), (Lines{"a.csv", "b.csv"}));
  EXPECT_EQ(RecordFiles().size(), 1u);

  Reset();
  EXPECT_FALSE(Run());  // the target is still there
  EXPECT_EQ(client_.calls, 0);
  const Lines lines = LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[warning] Error moving source file \"a.csv\": target \"" +
                          dir_.Join("sent/a.csv") + "\" already exists"),
            lines.end());

  ASSERT_EQ(::unlink(dir_.Join("sent/a.csv").c_str()), 0);
  Reset();
  EXPECT_TRUE(Run());
  EXPECT_EQ(client_.calls, 0);
  EXPECT_EQ(DiskState(), (Lines{"outbox/", "sent/", "sent/a.csv=A", "sent/b.csv=B"}));
  EXPECT_EQ(RecordFiles(), Lines{});  // nothing left to remember

  // A new file under the same name is a new file, and is mailed.
  Put("a.csv", "A again");
  Reset();
  EXPECT_FALSE(Run());  // its move finds the first a.csv in the way
  EXPECT_EQ(Sent(), Lines{"a.csv"});
}

TEST_F(AcceptedRecordTest, ANewVersionUnderTheSameNameIsMailed) {
  Put("a.csv", "A");
  Files().MoveSourceFiles = true;
  Files().Destination = dir_.Join("sent");
  ASSERT_EQ(::mkdir(dir_.Join("sent").c_str(), 0755), 0);
  testing::WriteFile(dir_.Join("sent/a.csv"), "in the way");
  EXPECT_FALSE(Run());
  // The exporter writes a new a.csv (a new file under the name).
  ASSERT_EQ(::unlink((source_ + "/a.csv").c_str()), 0);
  Put("a.csv", "A, version 2");
  Reset();
  EXPECT_FALSE(Run());
  ASSERT_EQ(client_.calls, 1);
  EXPECT_EQ(client_.files[0].data, "A, version 2");
}

// Jobs that leave their files mail them on every run, as a new message each
// time; they keep no record.
TEST_F(AcceptedRecordTest, AJobThatLeavesItsFilesMailsThemEveryRun) {
  Put("a.csv", "A");
  for (int run = 0; run < 2; ++run) {
    Reset();
    EXPECT_TRUE(Run());
    ASSERT_EQ(client_.calls, 1);
    EXPECT_EQ(client_.mail.MessageIdentity, "");  // a random Message-ID
  }
  EXPECT_EQ(RecordFiles(), Lines{});
}

TEST_F(AcceptedRecordTest, AHandlingJobDerivesItsMessageIdFromWhatItCarries) {
  Put("a.csv", "A");
  Files().DeleteSourceFiles = true;
  client_.failure = FakeClient::Failure::kAfterReading;  // nothing is accepted
  std::vector<std::string> ids;
  for (int run = 0; run < 2; ++run) {
    Reset();
    EXPECT_FALSE(Run());
    ids.push_back(client_.mail.MessageIdentity);
  }
  EXPECT_EQ(ids[0].size(), 32u);
  EXPECT_EQ(ids[0], ids[1]);  // the same files, the same message
  Put("a.csv", "A, changed");
  Reset();
  EXPECT_FALSE(Run());
  EXPECT_NE(client_.mail.MessageIdentity, ids[0]);

  // A message without files is never taken for a re-send.
  ASSERT_EQ(::unlink((source_ + "/a.csv").c_str()), 0);
  config_.SendWithoutFiles = true;
  Reset();
  EXPECT_FALSE(Run());
  EXPECT_EQ(client_.mail.MessageIdentity, "");
}

TEST_F(AcceptedRecordTest, AStateDirectoryThatCannotBeUsedStopsTheRunBeforeConnecting) {
  Put("a.csv", "A");
  Files().DeleteSourceFiles = true;
  testing::WriteFile(dir_.Join("not-a-folder"), "");
  Files().StateDirectory = dir_.Join("not-a-folder/state");
  const Lines before = DiskState();
  EXPECT_FALSE(Run());
  EXPECT_EQ(client_.connects, 0);
  EXPECT_EQ(DiskState(), before);
  EXPECT_EQ(LogLines().back(),
            "[error] Could not use the state directory \"" + dir_.Join("not-a-folder/state") +
                "\" for the record of accepted files: Not a directory (set "
                "files.state_directory to a folder this user may write)");
}

// Whoever may write the record decides which files are deleted unsent: a
// state folder or record that another user may write, that belongs to
// another user, or a record that is a link, is refused before connecting,
// and the error says what was found and what is expected.
TEST_F(AcceptedRecordTest, AStateThatCannotBeTrustedIsRefusedBeforeConnecting) {
  struct Case {
    const char* name;
    mode_t folder_mode;
    mode_t record_mode;  // 0: no record
    bool record_link = false;
    uid_t folder_owner = 0;  // 0: this user
    uid_t record_owner = 0;
    std::string want;  // the end of the error line
  };
  const uid_t me = ::geteuid();
  const std::string expected = fmt::format(
      "; expected the owner uid {} (the user running the job) and no write permission for "
      "group or others", me);
  const Case cases[] = {
      {"folder 0777", 0777, 0, false, 0, 0, fmt::format("it is owned by uid {} with mode 0777{}", me, expected)},
      {"folder 1777", 01777, 0, false, 0, 0, fmt::format("it is owned by uid {} with mode 1777{}", me, expected)},
      {"folder 0770", 0770, 0, false, 0, 0, fmt::format("it is owned by uid {} with mode 0770{}", me, expected)},
      {"record 0666", 0700, 0666, false, 0, 0, fmt::format("it is owned by uid {} with mode 0666{}", me, expected)},
      {"record 0620", 0700, 0620, false, 0, 0, fmt::format("it is owned by uid {} with mode 0620{}", me, expected)},
      {"record a link", 0700, 0600, true, 0, 0,
       "it is a symbolic link; expected a regular file (remove the link)"},
      {"folder of another user", 0700, 0, false, 65534, 0,
       fmt::format("it is owned by uid 65534 with mode 0700{}", expected)},
      {"record of another user", 0700, 0600, false, 0, 65534,
       fmt::format("it is owned by uid 65534 with mode 0600{}", expected)},
  };
  struct stat source_st;
  ASSERT_EQ(::stat(source_.c_str(), &source_st), 0);
  const std::string record_name = fmt::format("accepted-{}-{}", static_cast<uint64_t>(source_st.st_dev),
                                              static_cast<uint64_t>(source_st.st_ino));
  Put("a.csv", "A");
  Files().DeleteSourceFiles = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.folder_owner != 0 || c.record_owner != 0) && me != 0) continue;  // needs root
    testing::TempDir state;
    Files().StateDirectory = state.Join("state");
    ASSERT_EQ(::mkdir(Files().StateDirectory.c_str(), 0700), 0);
    const std::string record = Files().StateDirectory + "/" + record_name;
    if (c.record_link) {
      testing::WriteFile(state.Join("elsewhere"), "");
      ASSERT_EQ(::symlink(state.Join("elsewhere").c_str(), record.c_str()), 0);
    } else if (c.record_mode != 0) {
      testing::WriteFile(record, "");
      ASSERT_EQ(::chmod(record.c_str(), c.record_mode), 0);
      if (c.record_owner != 0) {
        ASSERT_EQ(::chown(record.c_str(), c.record_owner, 0), 0);
      }
    }
    ASSERT_EQ(::chmod(Files().StateDirectory.c_str(), c.folder_mode), 0);
    if (c.folder_owner != 0) {
      ASSERT_EQ(::chown(Files().StateDirectory.c_str(), c.folder_owner, 0), 0);
    }
    Reset();
    EXPECT_FALSE(Run());
    EXPECT_EQ(status_, 1);
    EXPECT_EQ(client_.connects, 0);
    EXPECT_EQ(DiskState(), (Lines{"outbox/", "outbox/a.csv=A"}));
    const bool of_folder = c.record_mode == 0;
    const std::string path = of_folder ? Files().StateDirectory : record;
    EXPECT_EQ(LogLines().back(),
              fmt::format("[error] Could not use {} \"{}\"{}: {}",
                          of_folder ? "the state directory" : "the record of accepted files", path,
                          of_folder ? " for the record of accepted files" : "", c.want));
  }
}

// A write that fails halfway (a full disk) is cut back: the next append
// starts on a line of its own, and a line left without its end by a crash
// gets one first. Both later lines read back.
TEST(Record, AFailedAppendIsCutBackAndACutLineEnded) {
  testing::TempDir dir;
  struct stat folder {};
  folder.st_dev = 1;
  folder.st_ino = 2;
  static int writes = 0;
  writes = 0;
  // The second write takes half of what it is given, the third fails.
  auto full_disk = [](int fd, const void* buf, size_t count, off_t at) -> ssize_t {
    ++writes;
    if (writes == 2) return ::pwrite(fd, buf, count / 2, at);
    if (writes == 3) {
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, buf, count, at);
  };
  auto record = acceptedRecord::Open(dir.path(), folder, full_disk);
  ASSERT_TRUE(record.ok()) << record.error().message();
  auto entry = [](const char* name) {
    recordEntry e;
    e.token = "0123456789abcdef";
    e.name = name;
    return e;
  };
  const recordEntry a = entry("a.csv");
  const recordEntry b = entry("b.csv");
  const recordEntry c = entry("c.csv");
  ASSERT_TRUE(record->Append(std::span(&a, 1)).ok());
  const std::string after_a = testing::ReadFile(record->path());
  base::Status failed = record->Append(std::span(&b, 1));
  EXPECT_EQ(failed.message(), "No space left on device");
  EXPECT_EQ(testing::ReadFile(record->path()), after_a);
  // A crash in the middle of a line.
  {
    const int fd = ::open(record->path().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "v2 A 01234", 10), 10);
    ::close(fd);
  }
  ASSERT_TRUE(record->Append(std::span(&c, 1)).ok());
  Lines seen;
  ASSERT_TRUE(record->Scan([&seen](size_t number, const recordEntry* line) {
    seen.push_back(fmt::format("{} {}", number, line ? line->name : "unreadable"));
  }).ok());
  EXPECT_EQ(seen, (Lines{"1 a.csv", "2 unreadable", "3 c.csv"}));
  // Compacting drops what cannot be read and what is not kept; with
  // nothing kept, the record goes.
  ASSERT_TRUE(record->Compact([](const recordEntry& line) { return line.name == "c.csv"; }).ok());
  EXPECT_EQ(testing::ReadFile(record->path()), formatRecordLine(c) + "\n");
  ASSERT_TRUE(record->Compact([](const recordEntry&) { return false; }).ok());
  EXPECT_NE(::access(record->path().c_str(), F_OK), 0);
}

// A message of many files is recorded as one stream of lines written in
// pieces: the lines left out are not written, a failure in a later piece
// cuts back every piece before it, and lines that are all left out create
// no record at all.
TEST(Record, ALongAppendGoesInPiecesAndFailsWhole) {
  testing::TempDir dir;
  struct stat folder {};
  folder.st_dev = 1;
  folder.st_ino = 3;
  static int writes = 0;
  static int fail_at = 0;
  auto counted = [](int fd, const void* buf, size_t count, off_t at) -> ssize_t {
    if (++writes == fail_at) {
      errno = EIO;
      return -1;
    }
    return ::pwrite(fd, buf, count, at);
  };
  auto record = acceptedRecord::Open(dir.path(), folder, counted);
  ASSERT_TRUE(record.ok()) << record.error().message();
  const std::string path = record->path();

  constexpr size_t kLines = 3000;
  size_t asked = 0;
  // Every third line is left out; each name is long enough for the lines
  // to take several pieces.
  auto line = [&asked](size_t i, recordEntry& e) {
    ++asked;
    if (i % 3 == 2) return false;
    e.token = fmt::format("{:016x}", i);
    e.name = fmt::format("{:0>120}.csv", i);
    e.seen.st_size = static_cast<off_t>(i);
    return true;
  };
  writes = 0;
  fail_at = -1;
  ASSERT_TRUE(record->Append(kLines, [](size_t, recordEntry&) { return false; }).ok());
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "nothing to record created a record";
  EXPECT_EQ(writes, 0);

  ASSERT_TRUE(record->Append(1, line).ok());
  const std::string before = testing::ReadFile(path);
  writes = 0;
  fail_at = 4;
  asked = 0;
  EXPECT_EQ(record->Append(kLines, line).message(), "Input/output error");
  EXPECT_EQ(testing::ReadFile(path), before);
  EXPECT_LT(asked, kLines) << "lines were made after the write failed";

  writes = 0;
  fail_at = -1;
  asked = 0;
  ASSERT_TRUE(record->Append(kLines, line).ok());
  EXPECT_EQ(asked, kLines);
  EXPECT_GT(writes, 4);
  std::vector<size_t> sizes;
  ASSERT_TRUE(record->Scan([&sizes](size_t, const recordEntry* e) {
    ASSERT_NE(e, nullptr);
    sizes.push_back(static_cast<size_t>(e->seen.st_size));
  }).ok());
  std::vector<size_t> want = {0};
  for (size_t i = 0; i < kLines; ++i) {
    if (i % 3 != 2) want.push_back(i);
  }
  EXPECT_EQ(sizes, want);
}

}  // namespace
}  // namespace larkpost::run
