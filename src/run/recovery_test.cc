// What a run that was killed leaves behind, as the next run finds it: files
// under private names with or without a record of their acceptance, partial
// and finished copies in a destination, record lines cut short; and the
// names the tool keeps for itself.
#include "run/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "run/accepted_record.h"
#include "run/run.h"
#include "run/private_names.h"
#include "testing/run_fixture.h"

namespace larkpost::run {
namespace {

using Lines = std::vector<std::string>;
using testing::FakeClient;
using testing::WriteFile;

constexpr char kToken[] = "00112233445566ff";

class RecoveryTest : public testing::RunFixture {
 protected:
  RecoveryTest() { SetFilter("\\.csv$"); }

  struct stat Stat(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }
  // The record of the source folder, as the run opens it.
  acceptedRecord Record() {
    base::Result<acceptedRecord> record = acceptedRecord::Open(state_.path(), Stat(source_));
    EXPECT_TRUE(record.ok()) << record.error().message();
    return std::move(record).value();
  }
  // The accepted line a run writes for `name` as it now is.
  recordEntry Accepted(const std::string& name, const std::string& token = kToken) {
    recordEntry line;
    line.token = token;
    line.name = name;
    line.seen = Stat(source_ + "/" + name);
    line.message_id = "0123456789abcdef0123456789abcdef";
    line.accepted_at = 1706965509;
    return line;
  }
  void Append(const recordEntry& line) {
    acceptedRecord record = Record();
    ASSERT_TRUE(record.Append(std::span(&line, 1)).ok());
  }
  // Takes `name` out under its private name, as a killed run left it.
  std::string TakeOut(const std::string& name, const std::string& token = kToken) {
    const std::string hidden = handlingName(token, name);
    EXPECT_EQ(::rename((source_ + "/" + name).c_str(), (source_ + "/" + hidden).c_str()), 0);
    return hidden;
  }
  bool Logged(const std::string& line) const {
    const Lines lines = LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  Lines Warnings() const {
    Lines out;
    for (const std::string& line : LogLines()) {
      if (line.starts_with("[warning]")) out.push_back(line);
    }
    return out;
  }
  Lines SentNames() const {
    Lines out;
    for (const FakeClient::SentFile& f : client_.files) out.push_back(f.name.substr(f.name.rfind('/') + 1));
    return out;
  }
};

// Killed after the take-out: the record says the server accepted the file,
// so it is handled now with the current rules, and not mailed again.
TEST_F(RecoveryTest, FinishesWhatTheRecordSaysWasAccepted) {
  struct Case {
    const char* name;
    bool del = false;
    bool rename = false;
    bool move = false;
    Lines want;
  };
  const Case cases[] = {
      {"delete", true, false, false, {"outbox/", "outbox/b.csv=B"}},
      {"rename", false, true, false, {"outbox/", "outbox/a.csv.sent=A", "outbox/b.csv=B"}},
      {"move", false, false, true, {"outbox/", "outbox/b.csv=B", "sent/", "sent/a.csv=A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartOver();
    Files().DeleteSourceFiles = c.del;
    Files().RenameSourceFiles = c.rename;
    Files().MoveSourceFiles = c.move;
    Files().Rename = "{orig_filename}{orig_fileext}.sent";
    Files().Destination = dir_.Join("sent");
    Put("a.csv", "A");
    Put("b.csv", "B");
    Append(Accepted("a.csv"));
    const std::string hidden = TakeOut("a.csv");
    client_.failure = FakeClient::Failure::kAfterReading;  // b.csv stays
    EXPECT_FALSE(Run());
    EXPECT_EQ(SentNames(), Lines{"b.csv"});
    EXPECT_EQ(DiskState(), c.want);
    EXPECT_TRUE(Logged("[info] Finishing the handling of source file \"a.csv\", left as \"" + hidden +
                       "\" by a run that was stopped; the server accepted it before (Message-ID "
                       "0123456789abcdef0123456789abcdef)"));
    EXPECT_EQ(Warnings(), Lines{});
    EXPECT_EQ(testing::Tree(state_.path()), Lines{});  // nothing left to remember
  }
}

// Without a record of its acceptance (or when the file under the private
// name is not the one sent), the file goes back under its own name and is
// mailed; a name taken meanwhile keeps it aside with a warning naming both.
TEST_F(RecoveryTest, PutsBackWhatWasNotAccepted) {
  const std::string long_name = std::string(240, 'x') + ".csv";
  struct Case {
    const char* name;
    const char* file;
    bool recorded;      // the record has its line
    bool changed;       // the private name holds another version
    bool name_taken;    // a new file took the name meanwhile
    Lines want_sent;
    Lines want_warnings;
  };
  const std::string hidden = handlingName(kToken, "a.csv");
  const std::string long_hidden = handlingName(kToken, long_name);
  const Case cases[] = {
      {"no record", "a.csv", false, false, false, {"a.csv"}, {}},
      {"another version", "a.csv", true, true, false, {"a.csv"}, {}},
      {"name taken", "a.csv", false, false, true, {"a.csv"},
       {"[warning] Source file \"a.csv\" is kept as \"" + hidden +
        "\": its name was taken meanwhile"}},
      {"name not told", long_name.c_str(), false, false, false, {},
       {"[warning] Kept \"" + long_hidden +
        "\", left by a run that was stopped: its own name cannot be told (the record of "
        "accepted files has no line for it); rename it by hand"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartOver();
    Files().DeleteSourceFiles = true;
    Put(c.file, "A");
    if (c.recorded) Append(Accepted(c.file));
    const std::string taken = TakeOut(c.file);
    if (c.changed) WriteFile(source_ + "/" + taken, "A, version 2");
    if (c.name_taken) Put(c.file, "A, new");
    Run();
    EXPECT_EQ(SentNames(), c.want_sent);
    EXPECT_EQ(Warnings(), c.want_warnings);
    Lines want_tree = {"outbox/"};
    if (c.name_taken) want_tree.push_back("outbox/" + taken + "=A");
    if (std::string(c.name) == "name not told") want_tree.push_back("outbox/" + taken + "=A");
    EXPECT_EQ(DiskState(), want_tree);
    if (!c.name_taken && std::string(c.name) != "name not told") {
      EXPECT_TRUE(Logged("[info] Put back source file \"a.csv\", left as \"" + taken +
                         "\" by a run that was stopped before it was known to be accepted"));
    }
  }
}

// A move across file systems killed during the copy leaves a partial copy
// in the destination; killed after the copy took its final name, both.
TEST_F(RecoveryTest, RemovesPartialCopiesAndFinishesLandedOnes) {
  for (bool landed : {false, true}) {
    SCOPED_TRACE(landed ? "landed" : "partial");
    StartOver();
    Files().MoveSourceFiles = true;
    Files().Destination = dir_.Join("sent");
    ASSERT_EQ(::mkdir(dir_.Join("sent").c_str(), 0755), 0);
    Put("a.csv", "the whole of A");
    Append(Accepted("a.csv"));
    recordEntry copy;
    copy.kind = recordEntry::Kind::kCopy;
    copy.token = kToken;
    copy.folder = dir_.Join("sent");
    copy.target = "a.csv";
    Append(copy);
    const std::string hidden = TakeOut("a.csv");
    const std::string temp = dir_.Join("sent/" + copyName(kToken));
    if (landed) {
      WriteFile(dir_.Join("sent/a.csv"), "the whole of A");
      const struct stat st = Stat(source_ + "/" + hidden);
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Join("sent/a.csv").c_str(), times, 0), 0);
    } else {
      WriteFile(temp, "the who");
    }
    EXPECT_TRUE(Run());
    EXPECT_EQ(client_.calls, 0);
    EXPECT_EQ(DiskState(), (Lines{"outbox/", "sent/", "sent/a.csv=the whole of A"}));
    EXPECT_EQ(Warnings(), Lines{});
    if (landed) {
      EXPECT_TRUE(Logged("[info] Finished moving source file \"a.csv\" to \"" + dir_.Join("sent/a.csv") +
                         "\": a run that was stopped had copied it; its source \"" + hidden +
                         "\" is removed"));
    } else {
      EXPECT_TRUE(Logged("[info] Removed the partial copy \"" + temp +
                         "\" left by a run that was stopped"));
    }
    EXPECT_EQ(testing::Tree(state_.path()), Lines{});
  }
}

// The first version took files out under ".larkpost-<pid>-<n>.handling" and
// wrote no intent: its record line still tells the file by what it is.
TEST_F(RecoveryTest, FinishesWhatTheFirstVersionLeft) {
  Files().DeleteSourceFiles = true;
  Put("a.csv", "A");
  const struct stat st = Stat(source_ + "/a.csv");
  const std::string line =
      fmt::format("v1 {} {} 100644 1 {}.{:09d} {}.{:09d} 1706965509 - a.csv\n",
                  static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                  st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  WriteFile(state_.path() + fmt::format("/accepted-{}-{}", static_cast<uint64_t>(Stat(source_).st_dev),
                                        static_cast<uint64_t>(Stat(source_).st_ino)),
            line);
  ASSERT_EQ(::rename((source_ + "/a.csv").c_str(), (source_ + "/.larkpost-4242-0.handling").c_str()), 0);
  EXPECT_TRUE(Run());
  EXPECT_EQ(client_.calls, 0);
  EXPECT_EQ(DiskState(), Lines{"outbox/"});
}

// A record line cut short (a full disk, a kill during its write) is reported
// once, with the record's path and its line number, and decides nothing:
// the lines around it still keep their files from being mailed again, while
// a handling keeps failing.
TEST_F(RecoveryTest, ACutRecordLineIsReportedOnceAndDecidesNothing) {
  Files().MoveSourceFiles = true;
  Files().Destination = dir_.Join("sent");
  ASSERT_EQ(::mkdir(dir_.Join("sent").c_str(), 0755), 0);
  WriteFile(dir_.Join("sent/a.csv"), "in the way");
  Put("a.csv", "A");
  Put("b.csv", "B");
  Append(Accepted("a.csv"));
  const std::string cut = formatRecordLine(Accepted("b.csv", "ffeeddccbbaa9988"));
  acceptedRecord record = Record();
  {
    const int fd = ::open(record.path().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, cut.data(), cut.size() / 2), static_cast<ssize_t>(cut.size() / 2));
    ::close(fd);
  }
  const std::string warning = "[warning] Could not read line 2 of the record of accepted files \"" +
                              record.path() + "\"; it is passed over and dropped";
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    Reset();
    EXPECT_FALSE(Run());  // a.csv's move keeps failing
    EXPECT_EQ(SentNames(), run == 0 ? Lines{"b.csv"} : Lines{});
    EXPECT_EQ(Logged(warning), run == 0);
    EXPECT_EQ(DiskState(), (Lines{"outbox/", "outbox/a.csv=A", "sent/", "sent/a.csv=in the way",
                                  "sent/b.csv=B"}));
  }
}

// Names beginning with ".larkpost-" are the tool's: never listed, mailed or
// shown by the dry run, whatever the filter.
TEST_F(RecoveryTest, ReservedNamesAreNeverListedMailedOrShown) {
  SetFilter("");
  Files().DeleteSourceFiles = true;
  Put("a.csv", "A");
  Put(".larkpost-mine", "the tool's");
  Put(".larkpost-00112233445566ff.tmp", "a copy in the making");
  Put(".larkpostish", "not reserved");
  EXPECT_EQ(MailFiles(config_, client_, *log_, clock_, {.dry_run = true}), 0);
  Lines shown;
  for (const std::string& line : LogLines()) {
    if (line.starts_with("[info] Would send \"")) shown.push_back(line.substr(0, line.find(" (")));
  }
  EXPECT_EQ(shown, (Lines{"[info] Would send \".larkpostish\"", "[info] Would send \"a.csv\""}));
  EXPECT_TRUE(Logged("[debug] main.app.run: Passing over \".larkpost-mine\": names beginning with "
                     ".larkpost- belong to larkpost"));
  Reset();
  EXPECT_TRUE(Run());
  EXPECT_EQ(SentNames(), (Lines{".larkpostish", "a.csv"}));
  EXPECT_EQ(DiskState(), (Lines{"outbox/", "outbox/.larkpost-00112233445566ff.tmp=a copy in the making",
                                "outbox/.larkpost-mine=the tool's"}));
}

// Two names of one file in one message: handling the first moves the
// change time the second shows, which is no change of the file.
TEST_F(RecoveryTest, BothNamesOfAHardLinkedFileAreHandled) {
  for (bool del : {true, false}) {
    SCOPED_TRACE(del ? "delete" : "move");
    StartOver();
    Files().DeleteSourceFiles = del;
    Files().MoveSourceFiles = !del;
    Files().Destination = dir_.Join("sent");
    Put("a.csv", "A");
    ASSERT_EQ(::link((source_ + "/a.csv").c_str(), (source_ + "/b.csv").c_str()), 0);
    EXPECT_TRUE(Run()) << ::testing::PrintToString(LogLines());
    EXPECT_EQ(SentNames(), (Lines{"a.csv", "b.csv"}));
    const Lines want = del ? Lines{"outbox/"}
                           : Lines{"outbox/", "sent/", "sent/a.csv=A", "sent/b.csv=A"};
    EXPECT_EQ(DiskState(), want);
  }
}

// A rename whose new names stay where the filter finds them has every later
// run mail them again: said once per run, naming the rule and the new name.
TEST_F(RecoveryTest, ARenameBackIntoTheFilterIsWarnedOncePerRun) {
  Files().RenameSourceFiles = true;
  Files().Rename = "{orig_filename}.sent{orig_fileext}";
  Put("a.csv", "A");
  Put("b.csv", "B");
  const std::string warning =
      "[warning] Handled files stay in the source folder under names that source_regex matches, "
      "so every later run mails them again: \"a.csv\" becomes \"a.sent.csv\" by files.rename "
      "\"{orig_filename}.sent{orig_fileext}\"";
  EXPECT_TRUE(Run());
  EXPECT_EQ(Warnings(), Lines{warning});
  // And so it is: the next run mails the renamed files.
  Reset();
  EXPECT_TRUE(Run());
  EXPECT_EQ(SentNames(), (Lines{"a.sent.csv", "b.sent.csv"}));
  EXPECT_EQ(Warnings().size(), 1u);

  // Into a destination that is the source folder itself, under its name.
  StartOver();
  Files().RenameSourceFiles = false;
  Files().MoveSourceFiles = true;
  Files().Destination = source_;
  Put("a.csv", "A");
  EXPECT_TRUE(Run());
  EXPECT_EQ(Warnings(), Lines{"[warning] Handled files stay in the source folder under names that "
                              "source_regex matches, so every later run mails them again: \"a.csv\" "
                              "becomes \"a.csv\" by files.destination \"" + source_ + "\""});
}

}  // namespace
}  // namespace larkpost::run
