/*
 * Tests sourceFile on real files in a temporary folder. Chunked reads must return every byte, with
 * each chunk but the last full. Name keeps the path as given, even through a symbolic link. Open
 * refuses pipes, devices, folders and missing targets, giving the bare reason. Read after Close
 * fails with the path named. ReadAll is the shared helper that drains a file and checks the fill
 * rule on the way.
 */
#include "app/source_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"

namespace larkpost::app {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Everything `file` gives, read in chunks of `chunk` bytes; each chunk but the
// last must come full.
std::string ReadAll(sourceFile& file, size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    // The string converts to a span over its bytes, and Read keeps reading until the span is full
    // or the file ends, so a count can be short only at the end.
    base::Result<size_t> n = file.Read(buf);
    EXPECT_TRUE(n.ok());
    // An error ends the drain once recorded, so a failing file cannot loop forever; 0 here means
    // the size was an exact multiple of the chunk.
    if (!n.ok() || *n == 0) return out;
    out.append(buf.data(), *n);
    // Example: 70001 bytes in 4096-byte chunks give seventeen full reads (69632 bytes), then a
    // short one of 369, after which this second Read must return 0.
    if (*n < chunk) {
      // A short chunk is the end.
      n = file.Read(buf);
      EXPECT_TRUE(n.ok() && *n == 0);
      return out;
    }
  }
}

TEST(SourceFile, ReadsEveryByteInFullChunks) {
  TempDir dir;
  std::string content;
  // Seven is odd, so the pattern runs through all 256 byte values; 70001 is a multiple of none of
  // the chunk sizes above one, so those cases end on a short chunk.
  for (int i = 0; i < 70001; ++i) content.push_back(static_cast<char>(i * 7 % 256));
  const std::string path = dir.Join("data.bin");
  WriteFile(path, content);
  WriteFile(dir.Join("empty"), "");
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, size_t{65536}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    base::Result<sourceFile> file = sourceFile::Open(path);
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_EQ(file->Name(), path);
    EXPECT_EQ(ReadAll(*file, chunk), content);
  }
  // An empty file must give 0 at the very first Read.
  base::Result<sourceFile> empty = sourceFile::Open(dir.Join("empty"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(ReadAll(*empty, 4096), "");
}

TEST(SourceFile, NameIsThePathAsGivenThroughALink) {
  TempDir dir;
  WriteFile(dir.Join("target"), "T");
  ASSERT_EQ(::symlink("target", dir.Join("link").c_str()), 0);
  // The "./" and the link stay in Name as given; only the read goes through to the target.
  const std::string path = dir.path() + "/./link";
  base::Result<sourceFile> file = sourceFile::Open(path);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->Name(), path);
  EXPECT_EQ(ReadAll(*file, 16), "T");
}

// None of these may block or deliver endless data.
TEST(SourceFile, RefusesAnythingButARegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(dir.Join("fifo").c_str(), dir.Join("fifolink").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.Join("zero").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Join("folder").c_str(), 0750), 0);
  ASSERT_EQ(::symlink("folder", dir.Join("folderlink").c_str()), 0);
  ASSERT_EQ(::symlink("missing", dir.Join("dangling").c_str()), 0);
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      {"fifo", "not a regular file"},           {"fifolink", "not a regular file"},
      {"zero", "not a regular file"},           {"folder", "not a regular file"},
      {"folderlink", "not a regular file"},     {"dangling", "No such file or directory"},
      {"missing", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal must come from Open itself, with the reason alone and no path; the dangling
    // link fails like a missing file because Open follows links.
    base::Result<sourceFile> file = sourceFile::Open(dir.Join(c.name));
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), c.reason);
  }
}

TEST(SourceFile, ReadAfterCloseFails) {
  TempDir dir;
  WriteFile(dir.Join("a"), "A");
  base::Result<sourceFile> file = sourceFile::Open(dir.Join("a"));
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->Close().ok());
  std::string buf(8, '\0');
  base::Result<size_t> n = file->Read(buf);
  ASSERT_FALSE(n.ok());
  // Read names the path in its error, unlike Open, and the closed descriptor gives the system's
  // bad-descriptor reason.
  EXPECT_EQ(n.error().message(), "read " + dir.Join("a") + ": Bad file descriptor");
}

}  // namespace
}  // namespace larkpost::app
