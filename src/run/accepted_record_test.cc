// The record of accepted files: a file the server accepted is mailed once,
// however often its handling fails; a new version under its name is a new
// file; jobs that leave their files keep no record.
#include "run/accepted_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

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

TEST(AcceptedLine, RoundTripsEveryName) {
  for (const std::string& name : {std::string("report.csv"), std::string("a b%c"),
                                 std::string("line\nbreak\ttab"), std::string("Grüße \x01\x7f.txt")}) {
    SCOPED_TRACE(name);
    acceptedFile file{name, {}, "0123456789abcdef0123456789abcdef", 1706965509};
    file.seen.st_dev = 65024;
    file.seen.st_ino = 12345;
    file.seen.st_mode = S_IFREG | 0644;
    file.seen.st_size = 42;
    file.seen.st_mtim = {1706965000, 123456789};
    file.seen.st_ctim = {1706965001, 5};
    const std::string line = formatAcceptedLine(file);
    EXPECT_EQ(line.find_first_of("\n\r\t"), std::string::npos) << line;
    acceptedFile back;
    ASSERT_TRUE(parseAcceptedLine(line, &back)) << line;
    EXPECT_EQ(back.name, name);
    EXPECT_EQ(back.message_id, file.message_id);
    EXPECT_EQ(back.accepted_at, file.accepted_at);
    EXPECT_EQ(back.seen.st_mode, file.seen.st_mode);
    EXPECT_TRUE(sameFileState(back.seen, file.seen));
  }
  acceptedFile ignored;
  for (const char* bad : {"", "v1", "v2 1 2 100644 3 1.0 1.0 5 - x", "v1 1 2 100644 3 1.0 1.0 5 - ",
                          "v1 1 2 100644 3 1.0 1.0 5 - a%2", "v1 1 2 100644 3 1.x 1.0 5 - a"}) {
    EXPECT_FALSE(parseAcceptedLine(bad, &ignored)) << bad;
  }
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
  EXPECT_EQ(LogLines().back(),
            "[warning] Error moving source file \"a.csv\": target \"" + dir_.Join("sent/a.csv") +
                "\" already exists");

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

}  // namespace
}  // namespace larkpost::run
