// Archives of real files, measured and then read as the run reads them,
// checked by the tools recipients use: Info-ZIP unzip, Python's zipfile and
// bsdtar.
#include "zip/archive_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "testing/archive_check.h"
#include "testing/memory_reader.h"
#include "testing/run_binary.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "zip/deflater.h"

namespace larkpost::zip {
namespace {

using testing::ExpectArchiveHolds;
using testing::MemoryReader;
using testing::TempDir;

// A file of the folder, read from its start.
class FileReader final : public base::NamedReader {
 public:
  explicit FileReader(std::string path)
      : path_(std::move(path)), fd_(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_.get(), 0) << path_;
    struct stat st {};
    EXPECT_EQ(::fstat(fd_.get(), &st), 0);
    size_ = static_cast<uint64_t>(st.st_size);
  }
  std::string Name() const override { return path_; }
  uint64_t Size() const override { return size_; }
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t filled = 0;
    while (filled < buf.size()) {
      const ssize_t n = ::read(fd_.get(), buf.data() + filled, buf.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::ErrnoError("read " + path_, errno);
      if (n == 0) break;
      filled += static_cast<size_t>(n);
    }
    return filled;
  }

 private:
  std::string path_;
  base::UniqueFd fd_;
  uint64_t size_ = 0;
};

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Lines like a CSV export's: compresses well, as real exports do.
std::string CsvText(size_t rows) {
  std::string out = "id,customer,city,amount,status\n";
  const char* cities[] = {"Berlin", "Z\xc3\xbcrich", "Lyon", "Praha"};
  for (size_t i = 0; i < rows; ++i) {
    out += fmt::format("{},{},{},{}.{:02d},{}\n", 100000 + i, (i * 7919) % 5000, cities[i % 4],
                       (i * 31) % 1000, i % 100, i % 3 == 0 ? "shipped" : "pending");
  }
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  struct File {
    std::string name;
    std::string content;
    mode_t mode;
    time_t mtime;
  };

  void Put(const File& f) {
    const std::string path = dir_.Join(f.name);
    testing::WriteFile(path, f.content);
    ASSERT_EQ(::chmod(path.c_str(), f.mode), 0);
    const timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // The entry of the folder's file `name`: its first reading.
  Entry Measured(const std::string& name) {
    FileReader file(dir_.Join(name));
    base::Result<Measure> measure = MeasureEntry(file);
    EXPECT_TRUE(measure.ok()) << measure.error().message();
    struct stat st {};
    EXPECT_EQ(::stat(dir_.Join(name).c_str(), &st), 0);
    return Entry{name, st.st_mtime, st.st_mode, measure.ok() ? *measure : Measure{}};
  }

  // The archive of the folder's files `names`: measured, then opened again
  // and read through an ArchiveReader in reads of `piece` bytes.
  std::string Archive(const std::vector<std::string>& names, size_t piece = 100 * 1024) {
    std::vector<std::unique_ptr<FileReader>> files;
    std::vector<ArchiveReader::Member> members;
    for (const std::string& name : names) {
      Entry entry = Measured(name);
      files.push_back(std::make_unique<FileReader>(dir_.Join(name)));
      members.push_back({files.back().get(), std::move(entry)});
    }
    ArchiveReader archive("files.zip", std::move(members));
    std::string out = ReadAll(archive, piece);
    EXPECT_EQ(out.size(), archive.Size());
    return out;
  }

  static std::string ReadAll(base::NamedReader& reader, size_t piece) {
    std::string out;
    std::vector<char> buf(piece);
    for (;;) {
      base::Result<size_t> n = reader.Read(buf);
      EXPECT_TRUE(n.ok()) << n.error().message();
      if (!n.ok() || *n == 0) return out;
      out.append(buf.data(), *n);
    }
  }

  testing::ScopedTz tz_{"XXX-1"};
  TempDir dir_;
  TempDir out_;
};

TEST_F(ArchiveTest, EveryToolReadsBackNamesBytesTimesAndModes) {
  const std::vector<File> files = {
      {"report.csv", CsvText(5000), 0640, 1706965509},  // 2024-02-03 14:05:09
      {"empty", "", 0600, 1000000001},                  // an odd second
      {"one byte.txt", "x", 0644, 946684800},
      {"r\xc3\xa9sum\xc3\xa9 \xe5\xa0\xb1\xe5\x91\x8a.txt", CsvText(40), 0755, 1234567890},
      {"noise.bin", RandomBytes(1 << 20, 1), 0444, 1600000000},
  };
  std::vector<std::string> names;
  for (const File& f : files) {
    Put(f);
    names.push_back(f.name);
  }
  // All files in one archive, as one message's; then each in its own.
  testing::WriteFile(out_.Join("all.zip"), Archive(names));
  ExpectArchiveHolds(out_.Join("all.zip"), dir_.path(), names);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string path = out_.Join(fmt::format("{}.zip", i));
    testing::WriteFile(path, Archive({names[i]}));
    ExpectArchiveHolds(path, dir_.path(), {names[i]});
  }

  // Deflate where it pays, stored where it does not.
  EXPECT_EQ(Measured("report.csv").data.method, Method::kDeflated);
  EXPECT_EQ(Measured("r\xc3\xa9sum\xc3\xa9 \xe5\xa0\xb1\xe5\x91\x8a.txt").data.method,
            Method::kDeflated);
  for (const char* stored : {"empty", "one byte.txt", "noise.bin"}) {
    SCOPED_TRACE(stored);
    const Entry entry = Measured(stored);
    EXPECT_EQ(entry.data.method, Method::kStored);
    EXPECT_EQ(entry.data.compressed, entry.data.size);
  }
  EXPECT_LT(Measured("report.csv").data.compressed * 3, files[0].content.size());
}

TEST_F(ArchiveTest, TheSameFilesGiveTheSameBytesWhateverTheReads) {
  Put({"a.csv", CsvText(30000), 0644, 1706965509});
  Put({"b.bin", RandomBytes(300000, 2), 0600, 1706965510});
  Put({"c.txt", std::string(200000, 'z'), 0600, 1706965511});
  const std::vector<std::string> names = {"a.csv", "b.bin", "c.txt"};
  const std::string first = Archive(names);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(Archive(names, piece) == first);
  }
}

// The archive's size was declared from the first reading; a file that no
// longer gives what was measured fails the reading, and never makes the
// archive longer than declared.
TEST_F(ArchiveTest, AFileChangedSinceItWasMeasuredFailsTheArchive) {
  const std::string text = CsvText(3000);
  const std::string noise = RandomBytes(100000, 3);
  std::string flipped = text;
  flipped[flipped.size() / 2] ^= 0x20;
  std::string flipped_noise = noise;
  flipped_noise[70000] ^= 1;
  struct Case {
    const char* name;
    std::string measured, read;
    const char* error;
  };
  const Case cases[] = {
      {"deflated, grew", text, text + "more\n", "is longer than"},
      {"deflated, shrank", text, text.substr(0, text.size() - 10), "ends after"},
      {"deflated, same size", text, flipped, "changed since it was measured"},
      {"stored, grew", noise, noise + "x", "is longer than 100000 bytes"},
      {"stored, shrank", noise, noise.substr(0, 99999), "ends after 99999 of 100000 bytes"},
      {"stored, same size", noise, flipped_noise, "its content is not the same (CRC-32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReader first("/out/a.csv", c.measured);
    base::Result<Measure> measure = MeasureEntry(first);
    ASSERT_TRUE(measure.ok());
    MemoryReader again("/out/a.csv", c.read);
    std::vector<ArchiveReader::Member> members = {{&again, {"a.csv", 1706965509, 0644, *measure}}};
    ArchiveReader archive("a.csv.zip", std::move(members));
    std::vector<char> buf(4096);
    uint64_t given = 0;
    base::Result<size_t> n = size_t{0};
    while ((n = archive.Read(buf)).ok() && *n > 0) given += *n;
    ASSERT_FALSE(n.ok());
    EXPECT_NE(n.error().message().find(c.error), std::string::npos) << n.error().message();
    EXPECT_NE(n.error().message().find("\"/out/a.csv\""), std::string::npos);
    EXPECT_LE(given, archive.Size());
  }
}

TEST_F(ArchiveTest, AReadFailureIsTheArchivesFailure) {
  const std::string text = CsvText(3000);
  MemoryReader first("/out/a.csv", text);
  base::Result<Measure> measure = MeasureEntry(first);
  ASSERT_TRUE(measure.ok());
  MemoryReader again("/out/a.csv", text);
  again.FailAt(70000, "read /out/a.csv: Input/output error");
  ArchiveReader archive("a.csv.zip", {{&again, {"a.csv", 0, 0644, *measure}}});
  std::vector<char> buf(1 << 20);
  base::Result<size_t> n = archive.Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "read /out/a.csv: Input/output error");
}

// Writes `reader` to `path`, leaving holes where a piece is all zeros, so an
// archive of a sparse file stays sparse on disk.
void WriteSparse(base::NamedReader& reader, const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_GE(fd.get(), 0);
  std::vector<char> buf(1 << 20);
  uint64_t at = 0;
  for (;;) {
    base::Result<size_t> n = reader.Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    const bool zeros = buf[0] == 0 && std::memcmp(buf.data(), buf.data() + 1, *n - 1) == 0;
    if (!zeros) {
      ASSERT_EQ(::pwrite(fd.get(), buf.data(), *n, static_cast<off_t>(at)),
                static_cast<ssize_t>(*n));
    }
    at += *n;
  }
  ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(at)), 0);
  EXPECT_EQ(at, reader.Size());
}

// 5 GiB of zeros, as a sparse file reads, without the kernel's copying.
class ZeroReader final : public base::NamedReader {
 public:
  explicit ZeroReader(uint64_t size) : size_(size) {}
  std::string Name() const override { return name_; }
  uint64_t Size() const override { return size_; }
  base::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - at_));
    std::memset(buf.data(), 0, n);
    at_ += n;
    return n;
  }

 private:
  std::string name_ = "/out/big.bin";
  uint64_t size_;
  uint64_t at_ = 0;
};

// Zip64 where a size or an offset passes 4 GiB: 5 GiB stored (its local
// header and central directory entry in Zip64 form), then a file whose local
// header starts past 4 GiB, so that its offset, the central directory's and
// the end records need Zip64 too. The archive itself checks the 5 GiB
// against their CRC-32 as it reads them; the tools read the directory and
// the file past 4 GiB. Having them check all 5 GiB again takes minutes,
// which the opt-in end-to-end test spends on a 5 GiB sparse file, deflated
// as a run deflates it.
TEST_F(ArchiveTest, Zip64ForAFileOfFiveGiB) {
  constexpr uint64_t kSize = uint64_t{5} << 30;
  Put({"after.csv", CsvText(100), 0644, 1706965509});

  // The CRC-32 of 5 GiB of zeros, from that of 5 bytes by doubling.
  uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>("\0\0\0\0\0"), 5);
  for (uint64_t len = 5; len < kSize; len *= 2) {
    crc = ::crc32_combine(crc, crc, static_cast<z_off_t>(len));
  }
  ZeroReader big_file(kSize);
  FileReader after_file(dir_.Join("after.csv"));
  const Entry big_entry{
      "big.bin", 1706965509, 0100640, {kSize, kSize, static_cast<uint32_t>(crc), Method::kStored}};
  ArchiveReader archive("files.zip",
                        {{&big_file, big_entry}, {&after_file, Measured("after.csv")}});
  const std::string path = out_.Join("big.zip");
  WriteSparse(archive, path);

  testing::BinaryRun unzip = testing::RunProgram("/usr/bin/unzip", {"-t", path, "after.csv"});
  EXPECT_EQ(unzip.exit_status, 0) << unzip.out << unzip.err;
  EXPECT_NE(unzip.out.find("testing: after.csv"), std::string::npos) << unzip.out;
  EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
  testing::BinaryRun listed = testing::RunProgram("/usr/bin/unzip", {"-Z", "-l", path});
  EXPECT_EQ(listed.exit_status, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("-rw-r-----  4.5 unx 5368709120 bx 5368709120 stor"), std::string::npos)
      << listed.out;

  testing::BinaryRun python = testing::RunProgram(
      "/usr/bin/python3",
      {"-c",
       "import sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1])\n"
       "big, after = z.infolist()\n"
       "print(big.filename, big.file_size, big.compress_size, big.header_offset, "
       "oct(big.external_attr >> 16))\n"
       "print(after.filename, after.header_offset, oct(after.external_attr >> 16))\n"
       "print(z.read(after) == open(sys.argv[2], 'rb').read())\n",
       path, dir_.Join("after.csv")});
  EXPECT_EQ(python.exit_status, 0) << python.err;
  const uint64_t after_offset = LocalHeader(big_entry).size() + kSize;
  EXPECT_EQ(python.out, fmt::format("big.bin 5368709120 5368709120 0 0o100640\n"
                                    "after.csv {} 0o100644\nTrue\n",
                                    after_offset));

  testing::BinaryRun list = testing::RunProgram("/usr/bin/bsdtar", {"-tvf", path});
  EXPECT_EQ(list.exit_status, 0) << list.err;
  EXPECT_NE(list.out.find(" 5368709120 "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(" after.csv\n"), std::string::npos) << list.out;
}

// From 65,535 entries on, the entry count moves to the Zip64 end record.
TEST_F(ArchiveTest, Zip64For65535Entries) {
  constexpr size_t kCount = 65535;
  std::vector<MemoryReader> files;
  files.reserve(kCount);
  std::vector<ArchiveReader::Member> members;
  for (size_t i = 0; i < kCount; ++i) {
    files.emplace_back(fmt::format("/out/{}", i), "");
    members.push_back({&files.back(), {fmt::format("{:05d}", i), 1706965509, 0644, {}}});
  }
  ArchiveReader archive("files.zip", std::move(members));
  const std::string path = out_.Join("many.zip");
  testing::WriteFile(path, ReadAll(archive, 1 << 20));

  testing::BinaryRun unzip = testing::RunProgram("/usr/bin/unzip", {"-tq", path});
  EXPECT_EQ(unzip.exit_status, 0) << unzip.out << unzip.err;
  EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
  // Every entry is empty: the names are what there is to check.
  testing::BinaryRun python = testing::RunProgram(
      "/usr/bin/python3", {"-c",
                           "import sys, zipfile; names = zipfile.ZipFile(sys.argv[1]).namelist(); "
                           "print(len(names), names[0], names[-1])",
                           path});
  EXPECT_EQ(python.exit_status, 0) << python.err;
  EXPECT_EQ(python.out, "65535 00000 65534\n");
  testing::BinaryRun list = testing::RunProgram("/usr/bin/bsdtar", {"-tf", path});
  EXPECT_EQ(list.exit_status, 0) << list.err;
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), static_cast<long>(kCount));
}

}  // namespace
}  // namespace larkpost::zip
