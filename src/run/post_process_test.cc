// What the run does with the sent files: the rules, their precedence, the
// placeholders and every way a file can fail to be dealt with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "run/post_process.h"
#include "testing/other_file_system.h"
#include "testing/run_fixture.h"

namespace larkpost::run {
namespace {

using testing::WriteFile;
using Lines = std::vector<std::string>;

// The three flags feed the files config's delete, rename and move switches, and fileHandler picks
// the first one set in that order. The empty defaults matter: an empty rename_template or
// destination is passed through as it stands, and the failure cases rely on that.
struct Rules {
  bool del = false;
  bool rename = false;
  bool move = false;
  const char* destination = "";  // "$D" stands for the temporary folder
  const char* rename_template = "";
};

// The filter takes only export_*.csv, so other.txt is never sent and every expected tree still
// lists it untouched.
class PostProcessTest : public testing::RunFixture {
 protected:
  PostProcessTest() { SetFilter("^export_.*\\.csv$"); }

  // Two of the three files match the filter, so each run sends export_a.csv and export_b.csv and
  // leaves other.txt alone.
  void StartOverWithExports() {
    StartOver();
    Put("export_a.csv", "A");
    Put("export_b.csv", "B");
    Put("other.txt", "O");
  }

  // All five fields are written on every call, so a table case never inherits flags or paths from
  // the case before it. Only the destination goes through Sub, which turns "$D" into the temporary
  // folder.
  void Apply(const Rules& rules) {
    Files().DeleteSourceFiles = rules.del;
    Files().RenameSourceFiles = rules.rename;
    Files().MoveSourceFiles = rules.move;
    Files().Destination = Sub(rules.destination);
    Files().Rename = rules.rename_template;
  }

  // The log lines after the listing of the two export files.
  Lines PostLines() const {
    // The log opens with the listing of the two sent files, and that listing is checked and cut
    // off here. The std::min bounds keep the iterators in range when the log is shorter than the
    // listing, so the EXPECT reports the mismatch instead of the slice going out of bounds.
    Lines lines = LogLines();
    const size_t listing = ListingLines({"export_a.csv", "export_b.csv"}).size();
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + std::min(listing, lines.size())),
              ListingLines({"export_a.csv", "export_b.csv"}));
    return Lines(lines.begin() + std::min(listing, lines.size()), lines.end());
  }

  // Expected lines spell the temporary folder as "$D", and Sub turns it into the real path before
  // they are compared with the log.
  Lines SubAll(const Lines& lines) const {
    Lines out;
    for (const std::string& line : lines) out.push_back(Sub(line));
    return out;
  }
};

TEST_F(PostProcessTest, RulesAndTheirPrecedence) {
  struct Case {
    const char* name;
    Rules rules;
    Lines want_tree;
    Lines want_log;
  };
  // The fixture's clock gives 2024-02-03 14:05:09 in the test time zone, so
  // {year}{month}{day}{hour}{minute}{second} comes out as 20240203140509. The "no rule" case sets
  // a destination and a template without any flag, which means nothing happens and nothing is
  // logged. The "delete before rename and move" case shows that delete wins over the other flags.
  // In "rename in place" the new names still match the filter, so the warning appears once, after
  // the first rename only. The last case shows that {orig_filename} and the misspelt {Year} stay
  // literal in a destination.
  const Case cases[] = {
      {"no rule",
       {.destination = "$D/sent", .rename_template = "x"},
       {"outbox/", "outbox/export_a.csv=A", "outbox/export_b.csv=B", "outbox/other.txt=O"},
       {}},
      {"delete",
       {.del = true},
       {"outbox/", "outbox/other.txt=O"},
       {"[debug] main.app.run: Deleting source file \"export_a.csv\"",
        "[debug] main.app.run: Deleting source file \"export_b.csv\""}},
      {"delete before rename and move",
       {.del = true,
        .rename = true,
        .move = true,
        .destination = "$D/sent",
        .rename_template = "x"},
       {"outbox/", "outbox/other.txt=O"},
       {"[debug] main.app.run: Deleting source file \"export_a.csv\"",
        "[debug] main.app.run: Deleting source file \"export_b.csv\""}},
      {"rename in place",
       {.rename = true,
        .destination = "$D/sent",
        .rename_template =
            "{orig_filename}_{year}{month}{day}{hour}{minute}{second}{orig_fileext}"},
       {"outbox/", "outbox/export_a_20240203140509.csv=A", "outbox/export_b_20240203140509.csv=B",
        "outbox/other.txt=O"},
       {"[debug] main.app.run: Renaming source file \"export_a.csv\" to "
        "\"export_a_20240203140509.csv\"",
        // The new names match the filter: said once.
        "[warning] Handled files stay in the source folder under names that source_regex "
        "matches, so every later run mails them again: \"export_a.csv\" becomes "
        "\"export_a_20240203140509.csv\" by files.rename "
        "\"{orig_filename}_{year}{month}{day}{hour}{minute}{second}{orig_fileext}\"",
        "[debug] main.app.run: Renaming source file \"export_b.csv\" to "
        "\"export_b_20240203140509.csv\""}},
      {"move and rename",
       {.rename = true,
        .move = true,
        .destination = "$D/sent/{year}/{month}",
        .rename_template = "{orig_filename}_{year}{month}{day}{orig_fileext}"},
       {"outbox/", "outbox/other.txt=O", "sent/", "sent/2024/", "sent/2024/02/",
        "sent/2024/02/export_a_20240203.csv=A", "sent/2024/02/export_b_20240203.csv=B"},
       {"[debug] main.app.run: Moving source file \"export_a.csv\" to destination "
        "\"$D/sent/2024/02\", renaming to \"export_a_20240203.csv\"",
        "[debug] main.app.run: Moving source file \"export_b.csv\" to destination "
        "\"$D/sent/2024/02\", renaming to \"export_b_20240203.csv\""}},
      {"move keeps the name",
       {.move = true, .destination = "$D/sent/{day}", .rename_template = "x"},
       {"outbox/", "outbox/other.txt=O", "sent/", "sent/03/", "sent/03/export_a.csv=A",
        "sent/03/export_b.csv=B"},
       {"[debug] main.app.run: Moving source file \"export_a.csv\" to destination \"$D/sent/03\"",
        "[debug] main.app.run: Moving source file \"export_b.csv\" to destination "
        "\"$D/sent/03\""}},
      {"destination takes no name placeholders",
       {.move = true, .destination = "$D/sent/{orig_filename}{Year}"},
       {"outbox/", "outbox/other.txt=O", "sent/", "sent/{orig_filename}{Year}/",
        "sent/{orig_filename}{Year}/export_a.csv=A", "sent/{orig_filename}{Year}/export_b.csv=B"},
       {"[debug] main.app.run: Moving source file \"export_a.csv\" to destination "
        "\"$D/sent/{orig_filename}{Year}\"",
        "[debug] main.app.run: Moving source file \"export_b.csv\" to destination "
        "\"$D/sent/{orig_filename}{Year}\""}},
  };
  // clock_reads_ equal to 1 shows that the whole pass, every file included, is dated from a single
  // reading.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartOverWithExports();
    Apply(c.rules);
    EXPECT_TRUE(Run());
    EXPECT_EQ(client_.calls, 1);
    EXPECT_EQ(clock_reads_, 1);
    EXPECT_EQ(DiskState(), c.want_tree);
    EXPECT_EQ(PostLines(), SubAll(c.want_log));
  }
}

// No folder is made for a slash in the rename template, but an existing one
// serves.
TEST_F(PostProcessTest, RenameTemplateMayNameAnExistingSubfolder) {
  // {orig_filename} drops the extension, so export_a.csv becomes export_a. The template is
  // resolved from the source folder, so "../outbox/done" leads back into it and reaches the folder
  // made here.
  StartOverWithExports();
  ASSERT_EQ(::mkdir((source_ + "/done").c_str(), 0755), 0);
  Apply({.rename = true, .rename_template = "../outbox/done/{orig_filename}"});
  EXPECT_TRUE(Run());
  EXPECT_EQ(DiskState(), (Lines{"outbox/", "outbox/done/", "outbox/done/export_a=A",
                                "outbox/done/export_b=B", "outbox/other.txt=O"}));
  EXPECT_EQ(PostLines(), (Lines{"[debug] main.app.run: Renaming source file \"export_a.csv\" to "
                                "\"../outbox/done/export_a\"",
                                "[debug] main.app.run: Renaming source file \"export_b.csv\" to "
                                "\"../outbox/done/export_b\""}));
}

// Each of these fails for every file; the files stay and the run reports it.
TEST_F(PostProcessTest, FailuresLeaveTheFilesInPlace) {
  struct Case {
    const char* name;
    Rules rules;
    Lines want_log;
  };
  // An empty template renames to "" and fails with ENOENT. When the destination folder cannot be
  // made, the "Moving" debug line never appears: the folder step comes first and fails, once for
  // each file.
  const Case cases[] = {
      {"empty rename template",
       {.rename = true},
       {"[debug] main.app.run: Renaming source file \"export_a.csv\" to \"\"",
        "[warning] Error moving source file \"export_a.csv\": No such file or directory",
        "[debug] main.app.run: Renaming source file \"export_b.csv\" to \"\"",
        "[warning] Error moving source file \"export_b.csv\": No such file or directory"}},
      {"rename into a missing subfolder",
       {.rename = true, .rename_template = "missing/{orig_filename}"},
       {"[debug] main.app.run: Renaming source file \"export_a.csv\" to \"missing/export_a\"",
        "[warning] Error moving source file \"export_a.csv\": No such file or directory",
        "[debug] main.app.run: Renaming source file \"export_b.csv\" to \"missing/export_b\"",
        "[warning] Error moving source file \"export_b.csv\": No such file or directory"}},
      {"empty destination",
       {.move = true},
       {"[warning] Error creating folder \"\": No such file or directory",
        "[warning] Error creating folder \"\": No such file or directory"}},
      {"empty destination with rename",
       {.rename = true, .move = true, .rename_template = "{orig_filename}"},
       {"[warning] Error creating folder \"\": No such file or directory",
        "[warning] Error creating folder \"\": No such file or directory"}},
      {"destination is a file",
       {.move = true, .destination = "$D/outbox/other.txt"},
       {"[warning] Error creating folder \"$D/outbox/other.txt\": Not a directory",
        "[warning] Error creating folder \"$D/outbox/other.txt\": Not a directory"}},
      {"destination below a file",
       {.move = true, .destination = "$D/outbox/other.txt/{year}"},
       {"[warning] Error creating folder \"$D/outbox/other.txt/2024\": Not a directory",
        "[warning] Error creating folder \"$D/outbox/other.txt/2024\": Not a directory"}},
  };
  // Run returns false because the tally is not complete. A disk state equal to `before` shows that
  // each file went back under its own name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartOverWithExports();
    const Lines before = DiskState();
    Apply(c.rules);
    EXPECT_FALSE(Run());
    EXPECT_EQ(client_.calls, 1);
    EXPECT_EQ(DiskState(), before);
    EXPECT_EQ(PostLines(), SubAll(c.want_log));
  }
}

// A rename or move never replaces what is already there, and one file that
// cannot be dealt with never stops the next.
TEST_F(PostProcessTest, NeverReplacesAnExistingTarget) {
  // prepare runs after StartOver and before Apply, and it gets the temporary folder's path to
  // plant whatever should be in the way.
  struct Case {
    const char* name;
    Rules rules;
    void (*prepare)(const std::string& dir);
    Lines want_tree;
    Lines want_warnings;
  };
  // "moved name is a folder" shows that an existing folder counts as a taken target. In "two files
  // renamed alike", {year}.csv gives 2024.csv to both files: export_a takes it and export_b stays.
  // A dangling symlink also counts as existing, even though it points nowhere, while export_b's
  // rename to export_b.lnk goes through.
  const Case cases[] = {
      {"moved file exists",
       {.move = true, .destination = "$D/sent"},
       [](const std::string& dir) {
         ASSERT_EQ(::mkdir((dir + "/sent").c_str(), 0750), 0);
         WriteFile(dir + "/sent/export_a.csv", "OLD");
       },
       {"outbox/", "outbox/export_a.csv=A", "outbox/other.txt=O", "sent/", "sent/export_a.csv=OLD",
        "sent/export_b.csv=B"},
       {"[warning] Error moving source file \"export_a.csv\": target \"$D/sent/export_a.csv\" "
        "already exists"}},
      {"moved name is a folder",
       {.move = true, .destination = "$D/sent"},
       [](const std::string& dir) {
         ASSERT_EQ(::mkdir((dir + "/sent").c_str(), 0750), 0);
         ASSERT_EQ(::mkdir((dir + "/sent/export_a.csv").c_str(), 0750), 0);
       },
       {"outbox/", "outbox/export_a.csv=A", "outbox/other.txt=O", "sent/", "sent/export_a.csv/",
        "sent/export_b.csv=B"},
       {"[warning] Error moving source file \"export_a.csv\": target \"$D/sent/export_a.csv\" "
        "already exists"}},
      {"renamed name exists",
       {.rename = true, .rename_template = "{orig_filename}.txt"},
       [](const std::string& dir) { WriteFile(dir + "/outbox/export_b.txt", "OLD"); },
       {"outbox/", "outbox/export_a.txt=A", "outbox/export_b.csv=B", "outbox/export_b.txt=OLD",
        "outbox/other.txt=O"},
       {"[warning] Error moving source file \"export_b.csv\": target "
        "\"$D/outbox/export_b.txt\" already exists"}},
      {"two files renamed alike",
       {.rename = true, .move = true, .destination = "$D/sent", .rename_template = "{year}.csv"},
       [](const std::string&) {},
       {"outbox/", "outbox/export_b.csv=B", "outbox/other.txt=O", "sent/", "sent/2024.csv=A"},
       {"[warning] Error moving source file \"export_b.csv\": target \"$D/sent/2024.csv\" "
        "already exists"}},
      {"renamed onto a dangling link",
       {.rename = true, .rename_template = "{orig_filename}.lnk"},
       [](const std::string& dir) {
         ASSERT_EQ(::symlink("nowhere", (dir + "/outbox/export_a.lnk").c_str()), 0);
       },
       {"outbox/", "outbox/export_a.csv=A", "outbox/export_a.lnk->nowhere", "outbox/export_b.lnk=B",
        "outbox/other.txt=O"},
       {"[warning] Error moving source file \"export_a.csv\": target "
        "\"$D/outbox/export_a.lnk\" already exists"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartOverWithExports();
    c.prepare(dir_.path());
    Apply(c.rules);
    EXPECT_FALSE(Run());
    EXPECT_EQ(DiskState(), c.want_tree);
    Lines warnings;
    // Debug lines are dropped so that only the warnings are compared. Every case still expects the
    // one blocked file's warning and nothing from the other file.
    for (const std::string& line : PostLines()) {
      if (!line.starts_with("[debug]")) warnings.push_back(line);
    }
    EXPECT_EQ(warnings, SubAll(c.want_warnings));
  }
}

// export_c.csv is added so that there is a file after the failing one.
TEST_F(PostProcessTest, AFileThatCannotBeDeletedDoesNotStopTheNext) {
  StartOverWithExports();
  Put("export_c.csv", "C");
  Files().DeleteSourceFiles = true;
  // Gone before post-processing reaches it.
  client_.during_send = [this] { ::unlink((source_ + "/export_b.csv").c_str()); };
  EXPECT_FALSE(Run());
  EXPECT_EQ(DiskState(), (Lines{"outbox/", "outbox/other.txt=O"}));
  Lines want = ListingLines({"export_a.csv", "export_b.csv", "export_c.csv"});
  for (const char* line : {"[debug] main.app.run: Deleting source file \"export_a.csv\"",
                           "[debug] main.app.run: Deleting source file \"export_b.csv\"",
                           "[warning] Error deleting source file \"export_b.csv\": No such file "
                           "or directory",
                           "[debug] main.app.run: Deleting source file \"export_c.csv\""}) {
    want.push_back(line);
  }
  // The whole log is compared, not just what follows the listing, because the listing here has
  // three files and PostLines expects two.
  EXPECT_EQ(LogLines(), want);
}

// Two names of one file go in one message: taking out the first moves the
// change time the second shows, which must not read as a change. A file
// with one name is not looked for among the others.
TEST_F(PostProcessTest, BothNamesOfAHardLinkedFileAreHandled) {
  // export_c.csv is a hard link to export_a.csv, and both names match the filter, so three entries
  // are sent for two files. Both the delete and the move must finish with a complete run.
  for (const bool del : {true, false}) {
    SCOPED_TRACE(del ? "delete" : "move");
    StartOverWithExports();
    ASSERT_EQ(::link((source_ + "/export_a.csv").c_str(), (source_ + "/export_c.csv").c_str()), 0);
    Apply(del ? Rules{.del = true} : Rules{.move = true, .destination = "$D/done"});
    EXPECT_TRUE(Run()) << ::testing::PrintToString(LogLines());
    EXPECT_EQ(client_.files.size(), 3u);
    Lines want = {"outbox/", "outbox/other.txt=O"};
    if (!del) {
      // Under the move rule, done/export_c.csv holds "A" because it is the same file as
      // export_a.csv.
      want.insert(want.begin(), {"done/", "done/export_a.csv=A", "done/export_b.csv=B",
                                 "done/export_c.csv=A"});
    }
    EXPECT_EQ(DiskState(), want);
  }
}

// Text that comes from a file's own name is not expanded again. With
// "{orig_filename}-{day}{orig_fileext}", the file "{year}.csv" becomes "{year}-03.csv", not
// "2024-03.csv".
TEST_F(PostProcessTest, PlaceholderTextInNamesStaysLiteral) {
  struct Case {
    const char* name;
    Rules rules;
    Lines want_tree;
  };
  const Case cases[] = {
      {"move and rename",
       {.rename = true,
        .move = true,
        .destination = "$D/sent/{year}",
        .rename_template = "{orig_filename}{orig_fileext}"},
       {"outbox/", "outbox/other.txt=O", "sent/", "sent/2024/", "sent/2024/x{orig_fileext}.csv=X",
        "sent/2024/{year}.csv=Y"}},
      {"rename",
       {.rename = true, .rename_template = "{orig_filename}-{day}{orig_fileext}"},
       {"outbox/", "outbox/other.txt=O", "outbox/x{orig_fileext}-03.csv=X",
        "outbox/{year}-03.csv=Y"}},
      // The same name again: nothing to do, and nothing fails.
      {"rename onto itself",
       {.rename = true, .rename_template = "{orig_filename}{orig_fileext}"},
       {"outbox/", "outbox/other.txt=O", "outbox/x{orig_fileext}.csv=X", "outbox/{year}.csv=Y"}},
  };
  // This filter takes every .csv, including the names that contain braces, and still leaves
  // other.txt out.
  SetFilter("\\.csv$");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // StartOver is used here instead of StartOverWithExports, so only the three files put below
    // exist.
    StartOver();
    Put("{year}.csv", "Y");
    Put("x{orig_fileext}.csv", "X");
    Put("other.txt", "O");
    Apply(c.rules);
    EXPECT_TRUE(Run());
    EXPECT_EQ(DiskState(), c.want_tree);
  }
}

// The time is read once, after the send, in the process's time zone.
TEST_F(PostProcessTest, OneLocalTimeReadingDatesThePass) {
  using namespace std::chrono;
  // tz follows the POSIX TZ form, where the offset is the number of hours west of UTC. So "XXX-1"
  // is UTC+1: 13:05:09 UTC reads as 14:05:09. "XXX+5" is UTC-5: 03:05:09 UTC on the 3rd reads as
  // 22:05:09 on the 2nd. The last case checks that a year's final second keeps its year.
  struct Case {
    const char* tz;
    sys_seconds instant;
    const char* want_suffix;
  };
  const sys_days day = year{2024} / 2 / 3;
  const Case cases[] = {
      {"UTC0", day + hours{13} + minutes{5} + seconds{9}, "_20240203_130509"},
      {"XXX-1", day + hours{13} + minutes{5} + seconds{9}, "_20240203_140509"},
      {"XXX+5", day + hours{3} + minutes{5} + seconds{9}, "_20240202_220509"},
      {"XXX-1", day + hours{22} + minutes{59} + seconds{59}, "_20240203_235959"},
      {"UTC0", sys_days{year{2023} / 12 / 31} + hours{23} + minutes{59} + seconds{59},
       "_20231231_235959"},
  };
  Apply({.rename = true,
         .rename_template =
             "{orig_filename}_{year}{month}{day}_{hour}{minute}{second}{orig_fileext}"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + c.want_suffix);
    testing::ScopedTz tz(c.tz);
    StartOverWithExports();
    Put("export_c.csv", "C");
    // Every further reading would be a day later.
    base::TimePoint next = c.instant;
    // Each reading after the first is 24 hours later. Any second reading within the pass would
    // therefore give some file a different day in its name, and the tree check would catch it.
    clock_ = [&] {
      ++clock_reads_;
      base::TimePoint t = next;
      next += hours{24};
      return t;
    };
    // The value starts at -1 so that a send that never calls the hook is caught. A value of 0
    // shows that the clock is read only after the send.
    int reads_during_send = -1;
    client_.during_send = [&] { reads_during_send = clock_reads_; };
    EXPECT_TRUE(Run());
    EXPECT_EQ(reads_during_send, 0);
    EXPECT_EQ(clock_reads_, 1);
    const std::string s = c.want_suffix;
    EXPECT_EQ(DiskState(),
              (Lines{"outbox/", "outbox/export_a" + s + ".csv=A", "outbox/export_b" + s + ".csv=B",
                     "outbox/export_c" + s + ".csv=C", "outbox/other.txt=O"}));
  }
}

// The folder mode is 0750 with the umask bits removed. 0750 & ~0022 is 0750, 0750 & ~0077 is 0700,
// and a zero umask leaves 0750.
TEST_F(PostProcessTest, CreatesDestinationFoldersWithMode0750LessUmask) {
  struct Case {
    mode_t umask;
    mode_t want;
  };
  const Case cases[] = {{0022, 0750}, {0077, 0700}, {0, 0750}};
  // Three folder levels are made for the destination, and the loop below checks the mode of each
  // one.
  Apply({.move = true, .destination = "$D/sent/{year}/{month}"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    testing::ScopedUmask mask(c.umask);
    StartOverWithExports();
    EXPECT_TRUE(Run());
    for (const char* folder : {"sent", "sent/2024", "sent/2024/02"}) {
      SCOPED_TRACE(folder);
      struct stat st;
      ASSERT_EQ(::stat(dir_.Join(folder).c_str(), &st), 0);
      // The 07777 mask drops the file-type bits, keeping the permission bits and the setuid,
      // setgid and sticky bits.
      EXPECT_EQ(st.st_mode & 07777, c.want);
    }
    EXPECT_EQ(testing::ReadFile(dir_.Join("sent/2024/02/export_b.csv")), "B");
  }
}

// Each warning ends in its cause.
TEST_F(PostProcessTest, WarningsSayWhy) {
  // The test stops here unless bind reports ok.
  testing::ScopedPermissionsBind bind;
  ASSERT_TRUE(bind.ok());
  struct Case {
    const char* name;
    Rules rules;
    void (*prepare)(const std::string& dir);
    Lines want_warnings;
  };
  // Each case makes one folder 0555, removing write permission, which gives EACCES on unlink, on a
  // rename into it, or on a mkdir below it. The last case has no permission problem and gets
  // ENOENT from a missing subfolder.
  const Case cases[] = {
      {"delete from a read-only folder",
       {.del = true},
       [](const std::string& dir) { ASSERT_EQ(::chmod((dir + "/outbox").c_str(), 0555), 0); },
       {"[warning] Error deleting source file \"export_a.csv\": Permission denied",
        "[warning] Error deleting source file \"export_b.csv\": Permission denied"}},
      {"move into a read-only folder",
       {.move = true, .destination = "$D/sent"},
       [](const std::string& dir) { ASSERT_EQ(::mkdir((dir + "/sent").c_str(), 0555), 0); },
       {"[warning] Error moving source file \"export_a.csv\": Permission denied",
        "[warning] Error moving source file \"export_b.csv\": Permission denied"}},
      {"create a folder in a read-only one",
       {.move = true, .destination = "$D/archive/{year}"},
       [](const std::string& dir) { ASSERT_EQ(::mkdir((dir + "/archive").c_str(), 0555), 0); },
       {"[warning] Error creating folder \"$D/archive/2024\": Permission denied",
        "[warning] Error creating folder \"$D/archive/2024\": Permission denied"}},
      {"rename into a missing folder",
       {.rename = true, .rename_template = "done/{orig_filename}"},
       [](const std::string&) {},
       {"[warning] Error moving source file \"export_a.csv\": No such file or directory",
        "[warning] Error moving source file \"export_b.csv\": No such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartOverWithExports();
    c.prepare(dir_.path());
    const Lines before = DiskState();
    Apply(c.rules);
    EXPECT_FALSE(Run());
    Lines warnings;
    for (const std::string& line : PostLines()) {
      if (!line.starts_with("[debug]")) warnings.push_back(line);
    }
    EXPECT_EQ(warnings, SubAll(c.want_warnings));
    EXPECT_EQ(DiskState(), before);
    ::chmod(source_.c_str(), 0755);
  }
}

// Moving onto another file system (an archive disk, an NFS share, tmpfs)
// copies each file safely and removes it from the source folder.
TEST_F(PostProcessTest, MovesOntoAnotherFileSystem) {
  // The test is skipped whenever why_not gives a reason, since there is then no second file system
  // to move onto.
  testing::OtherFileSystem other(dir_.path());
  if (!other.why_not().empty()) GTEST_SKIP() << other.why_not();
  StartOverWithExports();
  ASSERT_EQ(::chmod((source_ + "/export_a.csv").c_str(), 0604), 0);
  // times[0] is the access time and times[1] the modification time. The copy on the other file
  // system must keep the modification time down to the nanosecond (1600000000 s and 7 ns), as well
  // as mode 0604.
  const struct timespec times[2] = {{1700000000, 5}, {1600000000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (source_ + "/export_a.csv").c_str(), times, 0), 0);
  WriteFile(dir_.Join("target.txt"), "T");
  // The symlink also matches the filter. It arrives as a link that still reads "../target.txt",
  // and target.txt itself stays in the temporary folder.
  ASSERT_EQ(::symlink("../target.txt", (source_ + "/export_l.csv").c_str()), 0);
  ASSERT_EQ(::mkdir((other.path() + "/2024").c_str(), 0750), 0);
  // A file already sits at export_b's target name, so export_b.csv stays in the source folder with
  // the only warning.
  WriteFile(other.path() + "/2024/export_b_20240203.csv", "OLD");
  Apply({.rename = true,
         .move = true,
         .rename_template = "{orig_filename}_{year}{month}{day}{orig_fileext}"});
  // Set after Apply because Apply sends the destination through Sub, and this path lies outside
  // the temporary folder.
  Files().Destination = other.path() + "/{year}";

  EXPECT_FALSE(Run());  // export_b.csv finds its target taken
  EXPECT_EQ(DiskState(), (Lines{"outbox/", "outbox/export_b.csv=B", "outbox/other.txt=O",
                                "target.txt=T"}));
  EXPECT_EQ(testing::Tree(other.path()),
            (Lines{"2024/", "2024/export_a_20240203.csv=A", "2024/export_b_20240203.csv=OLD",
                   "2024/export_l_20240203.csv->../target.txt"}));
  struct stat st;
  ASSERT_EQ(::stat((other.path() + "/2024/export_a_20240203.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
  Lines warnings;
  for (const std::string& line : LogLines()) {
    if (line.starts_with("[warning]")) warnings.push_back(line);
  }
  EXPECT_EQ(warnings, (Lines{"[warning] Error moving source file \"export_b.csv\": target \"" +
                             other.path() + "/2024/export_b_20240203.csv\" already exists"}));
}

// An exporter that replaces a sent file (a new version written aside and
// renamed over the name) between the check and the act must keep its new
// version: what is deleted or moved is the file that was sent.
TEST_F(PostProcessTest, AFileReplacedBetweenCheckAndActKeepsItsNewVersion) {
  for (const Rules& rules : {Rules{.del = true}, Rules{.move = true, .destination = "$D/sent"}}) {
    SCOPED_TRACE(rules.del ? "delete" : "move");
    StartOverWithExports();
    Apply(rules);
    struct stat st;
    ASSERT_EQ(::lstat((source_ + "/export_a.csv").c_str(), &st), 0);
    // The entry holds the file's lstat as it was before any replacement, so the handler can tell
    // the sent file apart from whatever takes its name later.
    const sentEntry sent{"export_a.csv", true, st};
    // The source folder is opened as a directory descriptor for fileHandler's source_dir, and
    // UniqueFd owns it.
    base::UniqueFd folder(::open(source_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    // Runs between the check and the act. It writes a second version aside and renames it over the
    // name the handler passes, the way an exporter would replace the file.
    auto replace = [&](const std::string& name) {
      WriteFile(source_ + "/.export_a.csv.tmp", "A, version 2");
      ASSERT_EQ(::rename((source_ + "/.export_a.csv.tmp").c_str(), (source_ + "/" + name).c_str()),
                0);
    };
    // No record and no filter are given. The tally is still complete, because the file that was
    // taken out and handled is the one that was sent, and the new version simply holds the name.
    fileHandler handler(Files(), folder.get(), nullptr, nullptr, *log_);
    EXPECT_TRUE(handler.Handle(std::span(&sent, 1), base::ToLocal(now_), replace).complete());
    // The name keeps version 2 under both rules. Under the move rule, sent/ receives the original
    // "A".
    Lines want = {"outbox/", "outbox/export_a.csv=A, version 2", "outbox/export_b.csv=B",
                  "outbox/other.txt=O"};
    if (rules.move) want.insert(want.end(), {"sent/", "sent/export_a.csv=A"});
    EXPECT_EQ(DiskState(), want);
  }
}

// A file whose handling fails, or that changed, is back under its own name:
// nothing is left under a private name.
TEST_F(PostProcessTest, NothingStaysUnderAPrivateName) {
  StartOverWithExports();
  // export_a.csv fails because its target is taken, and export_b.csv is appended to during the
  // send, so it counts as changed. The tree lists only the usual names, which shows that both went
  // back under them.
  Apply({.move = true, .destination = "$D/sent"});
  ASSERT_EQ(::mkdir(dir_.Join("sent").c_str(), 0755), 0);
  WriteFile(dir_.Join("sent/export_a.csv"), "in the way");
  client_.during_send = [this] { WriteFile(source_ + "/export_b.csv", "B, appended"); };
  EXPECT_FALSE(Run());
  EXPECT_EQ(DiskState(), (Lines{"outbox/", "outbox/export_a.csv=A", "outbox/export_b.csv=B, appended",
                                "outbox/other.txt=O", "sent/", "sent/export_a.csv=in the way"}));
}

}  // namespace
}  // namespace larkpost::run
