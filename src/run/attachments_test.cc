// Runs that compress: which attachments go, under which names, split on the
// compressed sizes, read back by the archive tools, and the same bytes on a
// second run.
#include "run/attachments.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "run/run.h"
#include "testing/archive_check.h"
#include "testing/memory_reader.h"
#include "testing/run_fixture.h"
#include "testing/temp_dir.h"
#include "zip/deflater.h"

namespace larkpost::run {
namespace {

using Lines = std::vector<std::string>;

std::string Noise(size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on every call, so a test can rebuild the expected data.
  // Random bytes do not shrink, which sends these files down the "would not shrink" path.
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// A CSV export: compresses about ten times.
std::string Csv(size_t rows, size_t seed) {
  std::string out = "id,customer,city,amount\n";
  for (size_t i = 0; i < rows; ++i) {
    // The seed moves the ids, so files made with different seeds differ while keeping the same
    // shape.
    out += fmt::format("{},{},{},{}.{:02d}\n", seed * 100000 + i, (i * 7919) % 5000,
                       i % 3 ? "Berlin" : "Z\xc3\xbcrich", (i * 31) % 1000, i % 100);
  }
  return out;
}

class CompressingRunTest : public testing::RunFixture {
 protected:
  // Writes what the client got for attachment `i` of message `m` to a file
  // of its own, for the archive tools.
  std::string SaveAttachment(size_t m, size_t i) {
    // Each attachment is saved as "<message>-<attachment>.zip" in a temporary folder of the
    // fixture's own.
    const std::string path = saved_.Join(fmt::format("{}-{}.zip", m, i));
    testing::WriteFile(path, client_.messages.at(m).files.at(i).data);
    return path;
  }
  Lines SentNames(size_t m) const {
    Lines names;
    // The names are as the fake client got them: a file sent as it is carries its full source
    // path, while an archive carries only its archive name.
    for (const auto& f : client_.messages.at(m).files) names.push_back(f.name);
    return names;
  }
  bool HasLine(const std::string& line) const {
    const Lines lines = LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  testing::TempDir saved_;
};

TEST_F(CompressingRunTest, ZipPutsEachFileInItsOwnArchiveUnlessItWouldNotShrink) {
  const std::string csv = Csv(4000, 1);
  Put("report.csv", csv);
  Put("photo.jpg", Noise(100000, 1));
  // An empty file is expected to go as it is, next to the random-byte file.
  Put("empty.txt", "");
  ASSERT_EQ(::chmod((source_ + "/report.csv").c_str(), 0640), 0);
  Files().Compress = "zip";
  Files().DeleteSourceFiles = true;
  ASSERT_TRUE(Run()) << out_.data;

  ASSERT_EQ(client_.messages.size(), 1u);
  // The expected order is the files' sorted names: the two raw files under their full paths, then
  // the CSV's archive.
  EXPECT_EQ(SentNames(0),
            (Lines{source_ + "/empty.txt", source_ + "/photo.jpg", "report.csv.zip"}));
  EXPECT_EQ(client_.messages[0].files[1].data, Noise(100000, 1));
  // Read back before the files go: the tools compare against them.
  const std::string archive = SaveAttachment(0, 2);
  EXPECT_TRUE(HasLine(
      fmt::format("[debug] main.app.run: Attaching source file \"report.csv\" ({} bytes) as "
                  "\"report.csv.zip\" ({} bytes)",
                  csv.size(), client_.messages[0].files[2].data.size())))
      << out_.data;
  EXPECT_TRUE(
      HasLine("[debug] main.app.run: Attaching source file \"photo.jpg\" as it is (100000 bytes): "
              "compressed, it would not be a tenth smaller"));
  // The archive must be less than a third of the CSV's size.
  EXPECT_LT(client_.messages[0].files[2].data.size() * 3, csv.size());
  // The record and the handling speak of the source files.
  EXPECT_EQ(DiskState(), (Lines{"outbox/"}));

  StartOver();
  Put("report.csv", csv);
  ASSERT_EQ(::chmod((source_ + "/report.csv").c_str(), 0640), 0);
  // The modification time is fixed because the entry records its whole seconds, and the mode is
  // set again because the entry records the mode too.
  const timespec times[2] = {{1706965509, 0}, {1706965509, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (source_ + "/report.csv").c_str(), times, 0), 0);
  // The source file is kept so that ExpectArchiveHolds can compare the archive's member against
  // it.
  Files().DeleteSourceFiles = false;
  ASSERT_TRUE(Run()) << out_.data;
  // This overwrites the saved path with the second run's only attachment, which is the CSV's
  // archive.
  testing::WriteFile(archive, client_.messages[0].files[0].data);
  testing::ExpectArchiveHolds(archive, source_, {"report.csv"});
}

zip::Measure MeasureOf(const std::string& content) {
  // The content is measured in memory the way the run measures a file. On failure this gives an
  // empty Measure after a failed expectation.
  testing::MemoryReader reader("/out/f", content);
  base::Result<zip::Measure> measure = zip::MeasureEntry(reader);
  EXPECT_TRUE(measure.ok());
  return measure.ok() ? *measure : zip::Measure{};
}

// A limit that no file meets as it is, and that two files compressed meet
// together: the split works on the archives, one per message, named for
// the run's time and their part.
TEST_F(CompressingRunTest, ZipPerMessageSplitsOnTheCompressedSizes) {
  Lines names;
  uint64_t largest_span = 0;
  for (int i = 0; i < 5; ++i) {
    names.push_back(fmt::format("export_{}.csv", i));
    Put(names.back(), Csv(3000, i));
    struct stat st {};
    ASSERT_EQ(::stat((source_ + "/" + names.back()).c_str(), &st), 0);
    // The entry is built as entryOf builds it: name, modification time, mode and measure.
    const zip::Entry entry{names.back(), st.st_mtime, st.st_mode, MeasureOf(Csv(3000, i))};
    largest_span = std::max(largest_span, zip::EntrySpan(entry));
  }
  // The fake client's message: its frame, the subject "Daily export (k/3)",
  // one byte for having files, then the archive's name and bytes.
  const uint64_t frame = testing::FakeClient::kFrameSize + 18 + 1 + 30 + 22;
  // This leaves room for two of the largest spans plus half of another, so each message holds two
  // files but not three. Five files then make three messages.
  const uint64_t usable = frame + largest_span * 5 / 2;
  uint64_t limit = usable;
  while (limit - std::min<uint64_t>(limit / 64, 4096) < usable) ++limit;
  Files().Compress = "zip_per_message";
  config_.MaxMessageSize = limit;
  ASSERT_TRUE(Run()) << out_.data;

  ASSERT_EQ(client_.messages.size(), 3u) << out_.data;
  // One reading dates every archive name of the run; the others date each
  // message's handling.
  EXPECT_EQ(clock_reads_, 1 + 3);
  size_t next = 0;
  for (size_t m = 0; m < 3; ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ(client_.messages[m].mail.Subject, fmt::format("Daily export ({}/3)", m + 1));
    ASSERT_EQ(SentNames(m), (Lines{fmt::format("files_20240203_140509_{}of3.zip", m + 1)}));
    // The files go in pairs by name: 0 and 1, then 2 and 3, then 4 alone.
    const Lines held(names.begin() + next, names.begin() + std::min<size_t>(next + 2, 5));
    next += held.size();
    testing::ExpectArchiveHolds(SaveAttachment(m, 0), source_, held);
  }
  EXPECT_EQ(next, 5u);
  EXPECT_TRUE(
      HasLine(fmt::format("[debug] main.app.run: Adding source file \"export_4.csv\" ({} bytes) to "
                          "\"files_20240203_140509_3of3.zip\", {} bytes compressed",
                          Csv(3000, 4).size(), MeasureOf(Csv(3000, 4)).compressed)))
      << out_.data;

  // Uncompressed, no file fits.
  Reset();
  // Each raw CSV is larger than the limit, so no message goes and the run fails.
  Files().Compress = "none";
  EXPECT_FALSE(Run());
  EXPECT_TRUE(client_.messages.empty());
}

TEST_F(CompressingRunTest, ARunAgainGivesTheSameArchives) {
  // The random-byte file makes both modes take the stored path as well as the compressed one.
  // Nothing is deleted, so the second run sees the same files.
  for (int i = 0; i < 3; ++i) Put(fmt::format("export_{}.csv", i), Csv(2000, i));
  Put("export_3.bin", Noise(70000, 3));
  for (const char* how : {"zip", "zip_per_message"}) {
    SCOPED_TRACE(how);
    Files().Compress = how;
    Reset();
    ASSERT_TRUE(Run()) << out_.data;
    const auto first = client_.messages;
    Reset();
    ASSERT_TRUE(Run()) << out_.data;
    ASSERT_EQ(client_.messages.size(), first.size());
    for (size_t m = 0; m < first.size(); ++m) {
      ASSERT_EQ(client_.messages[m].files.size(), first[m].files.size());
      for (size_t i = 0; i < first[m].files.size(); ++i) {
        EXPECT_EQ(client_.messages[m].files[i].name, first[m].files[i].name);
        EXPECT_TRUE(client_.messages[m].files[i].data == first[m].files[i].data);
      }
    }
  }
}

TEST_F(CompressingRunTest, AFileTooLargeEvenCompressedStaysWithItsCompressedSize) {
  // a.csv compresses under the limit. b.bin is 50,000 random bytes, so it is stored and costed at
  // its raw size, which is too large. The run fails after mailing a.csv.zip alone.
  Put("a.csv", Csv(100, 1));
  Put("b.bin", Noise(50000, 2));
  Files().Compress = "zip";
  config_.MaxMessageSize = 20000;
  EXPECT_FALSE(Run());
  ASSERT_EQ(client_.messages.size(), 1u);
  EXPECT_EQ(SentNames(0), (Lines{"a.csv.zip"}));
  // b.bin goes as it is: 100 of frame, the subject, and its name and bytes.
  EXPECT_TRUE(HasLine(
      "[error] Could not send source file \"b.bin\": a message with it alone would be 50,118 "
      "bytes; mail.max_message_size is 20,000, of which 2,048 are kept for the servers' "
      "trace fields"))
      << out_.data;
}

// The dry run compresses to tell the sizes the run will send, and names the
// archives.
TEST_F(CompressingRunTest, TheDryRunTellsArchivesAndCompressedSizes) {
  const std::string csv = Csv(2000, 1);
  Put("a.csv", csv);
  Put("b.bin", Noise(1000, 2));
  const zip::Measure a = MeasureOf(csv);
  struct stat st {};
  ASSERT_EQ(::stat((source_ + "/a.csv").c_str(), &st), 0);
  const zip::Entry a_entry{"a.csv", st.st_mtime, st.st_mode, a};
  const uint64_t a_archive = zip::ArchiveSize(std::span(&a_entry, 1));
  Files().DeleteSourceFiles = true;

  Files().Compress = "zip";
  // Under "zip", the dry run returns 0 and only logs.
  EXPECT_EQ(MailFiles(config_, client_, *log_, clock_, {.dry_run = true}), 0);
  const std::string size = base::WithThousands(csv.size());
  // The fake's measure: a frame of 100, the subject and a byte for the
  // files, then each attachment's name and size.
  const uint64_t one_message = testing::FakeClient::kFrameSize + config_.Mail.Subject.size() + 1 +
                               (9 + a_archive) + (5 + 1000);
  EXPECT_EQ(LogLines(),
            (Lines{ListingLines({"a.csv", "b.bin"})[0], ListingLines({"a.csv"})[1],
                   ListingLines({"b.bin"})[1],
                   fmt::format("[info] Would send message 1 of 1: 2 files, {} bytes",
                               base::WithThousands(one_message)),
                   fmt::format("[info] Would send \"a.csv\" ({} bytes) as \"a.csv.zip\" ({} "
                               "bytes), then delete it",
                               size, base::WithThousands(a_archive)),
                   "[info] Would send \"b.bin\" (1,000 bytes) as it is: compressed, it would not "
                   "be a tenth smaller, then delete it",
                   fmt::format("[info] Would send 2 files, {} bytes in all, {} bytes compressed",
                               base::WithThousands(csv.size() + 1000),
                               base::WithThousands(a_archive + 1000)),
                   "[info] The server's size limit (SIZE) is known only once connected: the "
                   "plan above assumes none; -check -dry-run logs in and plans under it"}));

  Reset();
  Files().Compress = "zip_per_message";
  Files().ArchiveName = "export {day}.{month}.zip";
  EXPECT_EQ(MailFiles(config_, client_, *log_, clock_, {.dry_run = true}), 0);
  const Lines lines = LogLines();
  // The 8 lines are the listing's three, one for the message, one for each file, the total, and
  // the SIZE note.
  ASSERT_EQ(lines.size(), 8u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(lines[3].starts_with("[info] Would send message 1 of 1 in the archive "
                                   "\"export 03.02.zip\": 2 files, "))
      << lines[3];
  EXPECT_EQ(lines[4], fmt::format("[info] Would send \"a.csv\" ({} bytes), {} compressed, then "
                                  "delete it",
                                  size, base::WithThousands(a.compressed)));
  EXPECT_EQ(lines[5],
            "[info] Would send \"b.bin\" (1,000 bytes), stored: compressed, it would not be a "
            "tenth smaller, then delete it");
  EXPECT_TRUE(lines[6].starts_with(fmt::format("[info] Would send 2 files, {} bytes in all, ",
                                               base::WithThousands(csv.size() + 1000))))
      << lines[6];
  // Nothing was sent or changed.
  EXPECT_TRUE(client_.messages.empty());
  // The outbox and its two files are unchanged.
  EXPECT_EQ(DiskState().size(), 3u);
}

TEST(ArchiveName, DatesPartsAndTheDefault) {
  const placeholderTable dates = {{"{year}", "2024"}, {"{month}", "02"},  {"{day}", "03"},
                                  {"{hour}", "14"},   {"{minute}", "05"}, {"{second}", "09"}};
  struct Case {
    std::string configured;
    size_t k, n;
    std::string want;
  };
  // The ".ZIP" cases show that the suffix is placed by length, not by matching ".zip". "{parts}
  // parts.zip" has no "{part}", so it still gets the suffix. Unknown placeholders such as "{Year}"
  // are left as written.
  const Case cases[] = {
      {"", 1, 1, "files_20240203_140509.zip"},
      {"", 2, 12, "files_20240203_140509_2of12.zip"},
      {"Export {day}.{month}.ZIP", 1, 1, "Export 03.02.ZIP"},
      {"Export {day}.{month}.ZIP", 3, 4, "Export 03.02_3of4.ZIP"},
      {"{parts} parts.zip", 3, 4, "4 parts_3of4.zip"},
      {"part {part} of {parts}.zip", 1, 1, "part 1 of 1.zip"},
      {"part {part} of {parts}.zip", 2, 3, "part 2 of 3.zip"},
      {"{Year} {orig_filename}.zip", 1, 2, "{Year} {orig_filename}_1of2.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(archiveName(c.configured, dates, c.k, c.n), c.want);
  }
}

}  // namespace
}  // namespace larkpost::run
