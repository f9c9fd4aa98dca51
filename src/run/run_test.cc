// The mailing run up to the send: listing, matching, opening, sending,
// closing, and what ends it early.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "testing/run_fixture.h"

namespace larkpost::run {
namespace {

using testing::FakeClient;
using testing::WriteFile;
using testing::Tree;
using testing::WriteFile;
using Lines = std::vector<std::string>;

class MailingRunTest : public testing::RunFixture {
 protected:
  // The joined paths of `names` in the source folder, as the client sees them.
  Lines SourcePaths(const Lines& names) const {
    Lines out;
    for (const std::string& name : names) out.push_back(source_ + "/" + name);
    return out;
  }
  Lines SentNames() const {
    Lines out;
    for (const FakeClient::SentFile& f : client_.files) out.push_back(f.name);
    return out;
  }
};

int OpenDescriptors() {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++count;
    ::closedir(d);
  }
  return count;
}

TEST_F(MailingRunTest, MatchesByUnanchoredSearchInByteOrder) {
  const std::string ete = "\xc3\xa9t\xc3\xa9.csv";  // sorts after every ASCII name
  for (const std::string& name :
       {std::string("a.csv"), std::string("Z.csv"), std::string("report.csv.bak"),
        std::string(".hidden.csv"), std::string("notes.txt"), ete}) {
    Put(name, "content of " + name);
  }
  ASSERT_EQ(::mkdir((source_ + "/dir.csv").c_str(), 0750), 0);
  Put("dir.csv/inner.csv", "inner");
  config_.SendWithoutFiles = true;

  struct Case {
    const char* filter;
    Lines want;
  };
  const Case cases[] = {
      {"csv", {".hidden.csv", "Z.csv", "a.csv", "report.csv.bak", ete}},
      {"", {".hidden.csv", "Z.csv", "a.csv", "notes.txt", "report.csv.bak", ete}},
      {"^report.*\\.csv$", {}},
      {"\\.csv$", {".hidden.csv", "Z.csv", "a.csv", ete}},
      {"(?i)^z\\.|TXT$", {"Z.csv", "notes.txt"}},
      {"^\\p{L}+\\.csv$", {"Z.csv", "a.csv", ete}},
      {"inner", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    Reset();
    SetFilter(c.filter);
    const Lines before = DiskState();
    EXPECT_TRUE(Run());
    EXPECT_EQ(LogLines(), ListingLines(c.want));
    ASSERT_EQ(client_.calls, 1);
    EXPECT_EQ(SentNames(), SourcePaths(c.want));
    for (size_t i = 0; i < client_.files.size() && i < c.want.size(); ++i) {
      EXPECT_EQ(client_.files[i].data, "content of " + c.want[i]);
    }
    EXPECT_EQ(DiskState(), before);
  }
}

TEST_F(MailingRunTest, SendsTheMailRecordAndEveryByteThroughTheJoinedPath) {
  std::string binary;
  for (int i = 0; i < 100000; ++i) binary.push_back(static_cast<char>(i % 251));
  Put("a.bin", binary);
  Put("b.bin", "");
  Files().Source = dir_.path() + "//./outbox/";
  SetFilter("");
  EXPECT_TRUE(Run());
  ASSERT_EQ(client_.calls, 1);
  EXPECT_EQ(SentNames(), SourcePaths({"a.bin", "b.bin"}));
  EXPECT_EQ(client_.files[0].data, binary);
  EXPECT_EQ(client_.files[1].data, "");
  EXPECT_EQ(client_.mail.From, "export@example.org");
  EXPECT_EQ(client_.mail.To, Lines{"ops@example.org"});
  EXPECT_EQ(client_.mail.Subject, "Daily export");
  EXPECT_EQ(client_.mail.Body, "Attached.");
  EXPECT_EQ(LogLines()[0], Sub("[debug] main.app.run: Searching for source files in folder "
                               "\"$D//./outbox/\""));
}

TEST_F(MailingRunTest, NothingMatched) {
  struct Case {
    const char* name;
    bool with_files;
    bool send_without_files;
  };
  const Case cases[] = {
      {"empty folder", false, false},
      {"no match", true, false},
      {"empty folder, send without files", false, true},
      {"no match, send without files", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.with_files) WriteFile(dir.Join("notes.txt"), "N");
    Reset();
    Files().Source = dir.path();
    Files().DeleteSourceFiles = true;
    SetFilter("\\.csv$");
    config_.SendWithoutFiles = c.send_without_files;
    const Lines before = Tree(dir.path());
    EXPECT_TRUE(Run());
    EXPECT_EQ(LogLines(), ListingLines({}));
    EXPECT_EQ(client_.calls, c.send_without_files ? 1 : 0);
    EXPECT_TRUE(client_.files.empty());
    EXPECT_EQ(client_.mail.Subject, c.send_without_files ? "Daily export" : "");
    EXPECT_EQ(Tree(dir.path()), before);
  }
}

TEST_F(MailingRunTest, UnlistableFolderEndsTheRun) {
  WriteFile(dir_.Join("file"), "F");
  ASSERT_EQ(::mkfifo(dir_.Join("fifo").c_str(), 0600), 0);
  struct Case {
    std::string source;
    std::string want;
  };
  const Case cases[] = {
      {"$D/missing", "open $D/missing: No such file or directory"},
      {"$D/file", "open $D/file: Not a directory"},
      {"$D/fifo", "open $D/fifo: Not a directory"},
      {"", "open : No such file or directory"},
  };
  config_.SendWithoutFiles = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Reset();
    Files().Source = Sub(c.source);
    EXPECT_FALSE(Run());
    Lines want = ListingLines({});
    want.push_back("[error] Could not read source directory: " + Sub(c.want));
    EXPECT_EQ(LogLines(), want);
    EXPECT_EQ(client_.calls, 0);
  }
}

TEST_F(MailingRunTest, SymbolicLinksAreSentThroughAndHandledAsLinks) {
  ASSERT_EQ(::mkdir(dir_.Join("elsewhere").c_str(), 0750), 0);
  WriteFile(dir_.Join("elsewhere/target.txt"), "T");
  ASSERT_EQ(::symlink("../elsewhere/target.txt", (source_ + "/link.csv").c_str()), 0);
  ASSERT_EQ(::mkdir((source_ + "/sub.csv").c_str(), 0750), 0);
  Put("sub.csv/inner.csv", "I");
  SetFilter("csv");

  struct Case {
    const char* name;
    bool move;
    Lines want_tree;
  };
  const Case cases[] = {
      {"delete removes the link",
       false,
       {"elsewhere/", "elsewhere/target.txt=T", "outbox/", "outbox/sub.csv/",
        "outbox/sub.csv/inner.csv=I"}},
      {"move moves the link",
       true,
       {"elsewhere/", "elsewhere/target.txt=T", "outbox/", "outbox/sub.csv/",
        "outbox/sub.csv/inner.csv=I", "sent/", "sent/link.csv->../elsewhere/target.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ::unlink((source_ + "/link.csv").c_str());
    ASSERT_EQ(::symlink("../elsewhere/target.txt", (source_ + "/link.csv").c_str()), 0);
    ::unlink(dir_.Join("sent/link.csv").c_str());
    Files().DeleteSourceFiles = !c.move;
    Files().MoveSourceFiles = c.move;
    Files().Destination = dir_.Join("sent");
    EXPECT_TRUE(Run());
    ASSERT_EQ(client_.calls, 1);
    EXPECT_EQ(SentNames(), SourcePaths({"link.csv"}));
    EXPECT_EQ(client_.files[0].data, "T");
    EXPECT_EQ(DiskState(), c.want_tree);
  }
}

// One broken link must not block a folder for ever: the file that cannot be
// opened stays, named in an error, and the others go and are handled.
TEST_F(MailingRunTest, AFileThatCannotBeOpenedStaysAndTheRestGo) {
  ASSERT_EQ(::mkfifo(dir_.Join("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir_.Join("folder").c_str(), 0750), 0);
  struct Case {
    const char* target;
    const char* reason;
  };
  const Case cases[] = {
      {"missing", "No such file or directory"},
      {"$D/fifo", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {"$D/folder", "not a regular file"},
  };
  Files().DeleteSourceFiles = true;
  SetFilter("csv");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reset();
    Put("a.csv", "A");
    Put("c.csv", "C");
    ::unlink((source_ + "/b.csv").c_str());
    ASSERT_EQ(::symlink(Sub(c.target).c_str(), (source_ + "/b.csv").c_str()), 0);
    const int descriptors = OpenDescriptors();
    EXPECT_FALSE(Run());
    Lines want = ListingLines({"a.csv", "b.csv", "c.csv"});
    want.push_back(std::string("[error] Could not open source file \"b.csv\": ") + c.reason);
    want.push_back("[debug] main.app.run: Deleting source file \"a.csv\"");
    want.push_back("[debug] main.app.run: Deleting source file \"c.csv\"");
    EXPECT_EQ(LogLines(), want);
    EXPECT_EQ(client_.calls, 1);
    EXPECT_EQ(SentNames(), SourcePaths({"a.csv", "c.csv"}));
    EXPECT_EQ(DiskState(), (Lines{"fifo|", "folder/", "outbox/", "outbox/b.csv->" + Sub(c.target)}));
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
}

TEST_F(MailingRunTest, SpecialEntriesAreSkippedUnopened) {
  Put("a.csv", "A");
  ASSERT_EQ(::mkfifo((source_ + "/pipe.csv").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = source_ + "/sock.csv";
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(sock);
  Files().DeleteSourceFiles = true;
  SetFilter("csv");

  EXPECT_TRUE(Run());
  Lines want = ListingLines({"a.csv"});
  want.push_back("[debug] main.app.run: Skipping special file \"pipe.csv\"");
  want.push_back("[debug] main.app.run: Skipping special file \"sock.csv\"");
  want.push_back("[debug] main.app.run: Deleting source file \"a.csv\"");
  EXPECT_EQ(LogLines(), want);
  EXPECT_EQ(SentNames(), SourcePaths({"a.csv"}));
  EXPECT_EQ(DiskState(), (Lines{"outbox/", "outbox/pipe.csv|", "outbox/sock.csv|"}));
}

TEST_F(MailingRunTest, FailedSendLeavesEveryFileInPlace) {
  Put("a.csv", "A");
  Put("b.csv", "B");
  SetFilter("csv");
  struct Case {
    const char* name;
    FakeClient::Failure failure;
    bool delete_files;
  };
  const Case cases[] = {
      {"before reading, delete", FakeClient::Failure::kBeforeReading, true},
      {"after reading, delete", FakeClient::Failure::kAfterReading, true},
      {"before reading, move and rename", FakeClient::Failure::kBeforeReading, false},
      {"after reading, move and rename", FakeClient::Failure::kAfterReading, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    client_.failure = c.failure;
    Files().DeleteSourceFiles = c.delete_files;
    Files().MoveSourceFiles = Files().RenameSourceFiles = !c.delete_files;
    Files().Destination = dir_.Join("sent/{year}");
    Files().Rename = "{orig_filename}.old";
    const Lines before = DiskState();
    const int descriptors = OpenDescriptors();
    EXPECT_FALSE(Run());
    Lines want = ListingLines({"a.csv", "b.csv"});
    want.push_back("[error] Failed to send mail: 554 Transaction failed");
    EXPECT_EQ(LogLines(), want);
    EXPECT_EQ(client_.calls, 1);
    EXPECT_EQ(DiskState(), before);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(clock_reads_, 0);
  }
}

TEST_F(MailingRunTest, FilesStayOpenForTheSendAndAreClosedBeforePostProcessing) {
  Put("a.csv", "A");
  Put("b.csv", "B");
  Put("c.csv", "C");
  SetFilter("csv");
  Files().DeleteSourceFiles = true;
  const int descriptors = OpenDescriptors();
  int during = -1;
  client_.during_send = [&] { during = OpenDescriptors(); };
  EXPECT_TRUE(Run());
  EXPECT_EQ(during, descriptors + 3 + 2);  // the three files, the folder and the state folder
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(DiskState(), Lines{"outbox/"});
}

TEST_F(MailingRunTest, AFileChangedDuringTheSendIsNeverDeletedOrMoved) {
  SetFilter("csv");
  struct Case {
    const char* name;
    bool delete_files;
    Lines want_tree;
    std::string want_last_line;
  };
  const Case cases[] = {
      {"delete", true,
       {"outbox/", "outbox/a.csv=new export", "outbox/b.csv=B, appended"},
       "[debug] main.app.run: Deleting source file \"c.csv\""},
      {"move", false,
       {"outbox/", "outbox/a.csv=new export", "outbox/b.csv=B, appended", "sent/", "sent/c.csv=C"},
       "[debug] main.app.run: Moving source file \"c.csv\" to destination \"$D/sent\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartOver();
    Put("a.csv", "A");
    Put("b.csv", "B");
    Put("c.csv", "C");
    Files().DeleteSourceFiles = c.delete_files;
    Files().MoveSourceFiles = !c.delete_files;
    Files().Destination = dir_.Join("sent");
    // After the client read everything: an exporter drops a new a.csv in
    // place of the sent one and appends to b.csv.
    client_.during_send = [&] {
      WriteFile(dir_.Join("a.new"), "new export");
      ASSERT_EQ(::rename(dir_.Join("a.new").c_str(), (source_ + "/a.csv").c_str()), 0);
      WriteFile(source_ + "/b.csv", "B, appended");
    };
    EXPECT_FALSE(Run());
    EXPECT_EQ(DiskState(), c.want_tree);
    Lines want = ListingLines({"a.csv", "b.csv", "c.csv"});
    want.push_back("[warning] Source file \"a.csv\" changed after it was sent; left in place");
    want.push_back("[warning] Source file \"b.csv\" changed after it was sent; left in place");
    want.push_back(Sub(c.want_last_line));
    EXPECT_EQ(LogLines(), want);
  }
}

TEST_F(MailingRunTest, AnotherRunOverTheSameFolderSendsNothing) {
  Put("a.csv", "A");
  SetFilter("csv");
  Files().DeleteSourceFiles = true;
  // Another process's run holds the folder: an overlapping start.
  base::UniqueFd other(::open(source_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  const Lines before = DiskState();
  EXPECT_FALSE(Run());
  EXPECT_EQ(status_, 75);  // the other run ends by itself
  EXPECT_EQ(client_.calls, 0);
  EXPECT_EQ(DiskState(), before);
  Lines want = ListingLines({});
  want.push_back(Sub("[error] Could not lock source directory \"$D/outbox\": another run holds the lock"));
  EXPECT_EQ(LogLines(), want);

  // Once the other run has ended, the next one goes ahead.
  other.reset();
  Reset();
  EXPECT_TRUE(Run());
  EXPECT_EQ(client_.calls, 1);
  EXPECT_EQ(DiskState(), Lines{"outbox/"});
}

// The failure that ended the run decides between 75 (it may pass by itself)
// and 1; without one, a file left with an error makes it 1.
TEST_F(MailingRunTest, TheFailureThatEndedTheRunDecidesTheExitStatus) {
  using Kind = base::Status::Kind;
  struct Case {
    const char* name;
    Kind connect = Kind::kOther;  // with `connect_fails`
    bool connect_fails = false;
    int fail_from = 0;  // the message that fails, 0: none
    Kind fail_kind = Kind::kOther;
    bool too_large = false;  // one more file, too large for a message of its own
    int want;
    size_t sent = 0;  // messages tried
  };
  const Case cases[] = {
      {.name = "everything went", .want = 0, .sent = 3},
      {.name = "nothing listening", .connect = Kind::kTransient, .connect_fails = true, .want = 75},
      {.name = "connect timed out", .connect = Kind::kTimedOut, .connect_fails = true, .want = 75},
      {.name = "certificate refused", .connect_fails = true, .want = 1},
      {.name = "4xx at message 2", .fail_from = 2, .fail_kind = Kind::kTransient, .want = 75,
       .sent = 2},
      {.name = "5xx at message 1", .fail_from = 1, .want = 1, .sent = 1},
      {.name = "a file too large, the rest went", .too_large = true, .want = 1, .sent = 3},
      {.name = "a file too large, then 4xx at message 3", .fail_from = 3,
       .fail_kind = Kind::kTransient, .too_large = true, .want = 75, .sent = 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartOver();
    // One file per message: a frame and two files exceed the limit.
    for (const char* name : {"a.csv", "b.csv", "c.csv"}) Put(name, std::string(1000, 'x'));
    if (c.too_large) Put("big.csv", std::string(2000, 'x'));
    client_.size_limit = 2048 + 1200;  // 2 KiB kept for trace fields
    client_.connect_failure =
        c.connect_fails ? base::Status::Error("connect failed", c.connect) : base::Status::OK();
    client_.failure = c.fail_from > 0 ? FakeClient::Failure::kBeforeReading : FakeClient::Failure::kNone;
    client_.fail_from = c.fail_from;
    client_.fail_kind = c.fail_kind;
    Files().DeleteSourceFiles = true;
    (void)Run();
    EXPECT_EQ(status_, c.want);
    EXPECT_EQ(client_.messages.size(), c.sent);
  }
}

// "link/../outbox" is the outbox beside the link's target for the kernel,
// but "./outbox" to lexical cleaning. Listing, sending and handling all happen
// in the one folder the kernel resolved.
TEST_F(MailingRunTest, OneFolderEvenThroughALinkFollowedByDotDot) {
  // tree/inner and tree/outbox elsewhere; work/link -> tree/inner.
  for (const char* folder : {"tree", "tree/inner", "tree/outbox", "work", "work/outbox"}) {
    ASSERT_EQ(::mkdir(dir_.Join(folder).c_str(), 0750), 0);
  }
  ASSERT_EQ(::symlink(dir_.Join("tree/inner").c_str(), dir_.Join("work/link").c_str()), 0);
  SetFilter("csv");
  struct Case {
    const char* name;
    bool move;
    Lines want_tree;
  };
  const Case cases[] = {
      {"delete", false, {"tree/inner/", "tree/outbox/", "work/outbox/", "work/outbox/a.csv=DECOY"}},
      {"move",
       true,
       {"tree/inner/", "tree/outbox/", "tree/sent/", "tree/sent/a.csv=REAL", "work/outbox/",
        "work/outbox/a.csv=DECOY"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    WriteFile(dir_.Join("tree/outbox/a.csv"), "REAL");
    WriteFile(dir_.Join("work/outbox/a.csv"), "DECOY");
    Files().Source = dir_.Join("work/link/../outbox");
    Files().DeleteSourceFiles = !c.move;
    Files().MoveSourceFiles = c.move;
    // The destination resolves the same way: beside the link's target.
    Files().Destination = dir_.Join("work/link/../sent");
    EXPECT_TRUE(Run());
    ASSERT_EQ(client_.calls, 1);
    ASSERT_EQ(client_.files.size(), 1u);
    EXPECT_EQ(client_.files[0].data, "REAL");
    Lines tree;
    for (const std::string& entry : DiskState()) {
      if (!entry.starts_with("outbox") && !entry.starts_with("work/link") && entry != "tree/" &&
          entry != "work/") {
        tree.push_back(entry);
      }
    }
    EXPECT_EQ(tree, c.want_tree);
  }
}

TEST_F(MailingRunTest, MinAgePassesOverFilesModifiedTooRecently) {
  using std::chrono::seconds;
  // Modification times relative to the run's start (the fixture's clock).
  auto age = [this](const std::string& path, seconds ago) {
    const auto t = std::chrono::system_clock::to_time_t(now_ - ago);
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const std::string target = dir_.Join("target.txt");
  SetFilter("csv");
  Files().DeleteSourceFiles = true;
  Files().MinAgeSeconds = 300;
  struct Case {
    const char* name;
    seconds target_age;
    Lines want_sent;
    Lines want_tree;
  };
  const Case cases[] = {
      // fresh.csv was written a minute ago; old.csv and exact.csv are old
      // enough. A link counts by its target's time: the link itself is new.
      {"old target", seconds(3600), {"exact.csv", "link.csv", "old.csv"},
       {"outbox/", "outbox/fresh.csv=F", "target.txt=T"}},
      {"fresh target", seconds(10), {"exact.csv", "old.csv"},
       {"outbox/", "outbox/fresh.csv=F", "outbox/link.csv->$D/target.txt", "target.txt=T"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartOver();
    WriteFile(target, "T");
    Put("fresh.csv", "F");
    Put("old.csv", "O");
    Put("exact.csv", "E");
    ASSERT_EQ(::symlink(target.c_str(), (source_ + "/link.csv").c_str()), 0);
    age(source_ + "/fresh.csv", seconds(60));
    age(source_ + "/old.csv", seconds(86400));
    age(source_ + "/exact.csv", seconds(300));
    age(target, c.target_age);
    age(source_ + "/link.csv", seconds(0));
    EXPECT_TRUE(Run());
    EXPECT_EQ(SentNames(), SourcePaths(c.want_sent));
    Lines want;
    for (const std::string& entry : c.want_tree) want.push_back(Sub(entry));
    EXPECT_EQ(DiskState(), want);
    Lines lines = LogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[debug] main.app.run: Source file \"fresh.csv\" is younger than "
                        "min_age_seconds; left for a later run"),
              lines.end());
  }

  // Nothing old enough and nothing to send without files: no mail, and the
  // job is done.
  StartOver();
  Put("fresh.csv", "F");
  age(source_ + "/fresh.csv", seconds(299));
  EXPECT_TRUE(Run());
  EXPECT_EQ(client_.calls, 0);
  Lines want = ListingLines({"fresh.csv"});
  want.push_back(
      "[debug] main.app.run: Source file \"fresh.csv\" is younger than min_age_seconds; left "
      "for a later run");
  EXPECT_EQ(LogLines(), want);
  EXPECT_EQ(DiskState(), (Lines{"outbox/", "outbox/fresh.csv=F"}));

  // Off (0): every file goes, however new.
  Reset();
  Files().MinAgeSeconds = 0;
  EXPECT_TRUE(Run());
  EXPECT_EQ(SentNames(), SourcePaths({"fresh.csv"}));
  EXPECT_EQ(clock_reads_, 1);  // the date table's reading alone
}

// Each message's files are moved right after its own acceptance, before
// the next message goes; a refusal of a later message leaves them moved.
TEST_F(MailingRunTest, EachMessagesFilesAreHandledBeforeTheNextGoes) {
  for (const char* name : {"a.csv", "b.csv", "c.csv"}) Put(name, std::string(100, 'x'));
  Files().MoveSourceFiles = true;
  Files().Destination = dir_.Join("sent");
  // The fake measures a frame of 100 + the subject, and a file of its name
  // and size: one file per message.
  client_.size_limit = 2048 + 300;  // 2 KiB kept for trace fields
  client_.failure = FakeClient::Failure::kBeforeReading;
  client_.fail_from = 3;
  std::vector<Lines> seen;  // the disk while each message was read
  client_.during_send = [&] { seen.push_back(DiskState()); };
  EXPECT_FALSE(Run());
  ASSERT_EQ(client_.messages.size(), 3u);
  EXPECT_EQ(client_.messages[0].mail.Subject, "Daily export (1/3)");
  EXPECT_EQ(client_.messages[2].mail.Subject, "Daily export (3/3)");
  ASSERT_EQ(seen.size(), 2u);
  const std::string x100(100, 'x');
  EXPECT_EQ(seen[1], (Lines{"outbox/", "outbox/b.csv=" + x100, "outbox/c.csv=" + x100, "sent/",
                            "sent/a.csv=" + x100}));
  EXPECT_EQ(DiskState(), (Lines{"outbox/", "outbox/c.csv=" + x100, "sent/", "sent/a.csv=" + x100,
                                "sent/b.csv=" + x100}));
  EXPECT_EQ(LogLines().back(), "[error] Failed to send mail (message 3 of 3): 554 Transaction failed");
  EXPECT_EQ(client_.connects, 1);
  EXPECT_EQ(client_.quits, 1);
}

// A modification time far in the future (a clock gone wrong) is young, not
// an overflow into "old".
TEST_F(MailingRunTest, MinAgeTakesAFileDatedInTheFutureForYoung) {
  Put("a.csv", "A");
  Files().MinAgeSeconds = 300;
  const struct timespec times[2] = {{13569465600, 0}, {13569465600, 0}};  // the year 2400
  ASSERT_EQ(::utimensat(AT_FDCWD, (source_ + "/a.csv").c_str(), times, 0), 0);
  EXPECT_TRUE(Run());
  EXPECT_EQ(client_.calls, 0);
}

// A file judged old enough and then replaced by a fresh, half-written one
// before it is sent (here while the run connects) is not sent: what goes
// out is only ever the file that was judged.
TEST_F(MailingRunTest, AFileReplacedAfterItWasJudgedIsLeftForALaterRun) {
  Put("a.csv", "old and whole");
  Put("b.csv", "B");
  Files().MinAgeSeconds = 300;
  Files().DeleteSourceFiles = true;
  for (const char* name : {"a.csv", "b.csv"}) {
    const auto t = std::chrono::system_clock::to_time_t(now_ - std::chrono::hours(1));
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (source_ + "/" + name).c_str(), times, 0), 0);
  }
  client_.during_connect = [this] {
    WriteFile(source_ + "/.a.tmp", "half-writ");
    ASSERT_EQ(::rename((source_ + "/.a.tmp").c_str(), (source_ + "/a.csv").c_str()), 0);
  };
  EXPECT_TRUE(Run());
  EXPECT_EQ(SentNames(), SourcePaths({"b.csv"}));
  EXPECT_EQ(DiskState(), (Lines{"outbox/", "outbox/a.csv=half-writ"}));
  const Lines lines = LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[debug] main.app.run: Source file \"a.csv\" changed since it was listed; "
                      "left for a later run"),
            lines.end());
}

// A file still being written when its message is read: that message is
// abandoned (the client fails it without its end), the others go over a new
// connection, and the run exits 75 so that a scheduler tries again soon.
TEST_F(MailingRunTest, AFileThatChangesWhileItsMessageIsReadIsSentByALaterRun) {
  Put("a.csv", "A");
  Put("b.csv", "B");
  Put("c.csv", "C");
  Files().DeleteSourceFiles = true;
  config_.MaxMessageSize = 2048 + 128;  // one file a message, past the 2 KiB kept
  client_.failure = FakeClient::Failure::kAfterReading;
  client_.fail_until = 1;
  client_.fail_message = "the file changed size while it was read";
  client_.during_send = [this] {
    if (client_.calls == 1) WriteFile(source_ + "/a.csv", "A+");
  };
  EXPECT_FALSE(Run());
  EXPECT_EQ(status_, 75);
  EXPECT_EQ(client_.calls, 3);
  EXPECT_EQ(client_.connects, 2);
  EXPECT_EQ(DiskState(), (Lines{"outbox/", "outbox/a.csv=A+"}));
  const Lines lines = LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[warning] Failed to send mail (message 1 of 3): the file changed size while "
                      "it was read; the message was not completed, and its files stay for a later "
                      "run"),
            lines.end());
  // The next run sends it whole.
  Reset();
  client_.failure = FakeClient::Failure::kNone;
  client_.during_send = nullptr;
  EXPECT_TRUE(Run());
  EXPECT_EQ(SentNames(), SourcePaths({"a.csv"}));
}

}  // namespace
}  // namespace larkpost::run
