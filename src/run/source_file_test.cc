// Opening source files without waiting, and telling whether one changed.
#include "run/source_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/unique_fd.h"
#include "testing/temp_dir.h"

namespace larkpost::run {
namespace {

using testing::TempDir;
using testing::WriteFile;

// `name` of the folder `dir`, opened through the folder's descriptor and
// shown as `dir`/`name`.
base::Result<sourceFile> OpenIn(const TempDir& dir, const std::string& name) {
  base::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(folder.valid());
  return sourceFile::Open(folder.get(), name, dir.Join(name));
}

// Everything `file` gives, read in chunks of `chunk` bytes; each chunk but the
// last must come full.
std::string ReadAll(sourceFile& file, size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    base::Result<size_t> n = file.Read(buf);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) return out;
    out.append(buf.data(), *n);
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
  for (int i = 0; i < 70001; ++i) content.push_back(static_cast<char>(i * 7 % 256));
  const std::string path = dir.Join("data.bin");
  WriteFile(path, content);
  WriteFile(dir.Join("empty"), "");
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, size_t{65536}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    base::Result<sourceFile> file = OpenIn(dir, "data.bin");
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_EQ(file->Name(), path);
    EXPECT_FALSE(file->ReadWhole());
    EXPECT_EQ(ReadAll(*file, chunk), content);
    EXPECT_TRUE(file->ReadWhole());
  }
  base::Result<sourceFile> empty = OpenIn(dir, "empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(ReadAll(*empty, 4096), "");
  EXPECT_TRUE(empty->ReadWhole());
}

TEST(SourceFile, OpensThroughALinkUnderTheNameShown) {
  TempDir dir;
  WriteFile(dir.Join("target"), "T");
  ASSERT_EQ(::symlink("target", dir.Join("link").c_str()), 0);
  base::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  base::Result<sourceFile> file = sourceFile::Open(folder.get(), "link", "outbox/./link");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->Name(), "outbox/./link");
  EXPECT_TRUE(S_ISLNK(file->entry().st_mode));
  EXPECT_TRUE(S_ISREG(file->opened().st_mode));
  EXPECT_EQ(ReadAll(*file, 16), "T");
  EXPECT_TRUE(file->ReadWhole());
}

// A file that changes while it is read went out as no version of itself.
TEST(SourceFile, ReadWholeOnlyWhenTheFileStayedAsOpened) {
  struct Case {
    const char* name;
    // Runs after the first chunk was read.
    void (*change)(const std::string& path);
    bool want_whole;
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, true},
      {"rewritten in place at the same size",
       [](const std::string& path) {
         // The new content gets a later time, as a writer's would.
         WriteFile(path, std::string(8192, 'B'));
         const struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
       },
       false},
      {"appended to",
       [](const std::string& path) {
         base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND));
         ASSERT_EQ(::write(fd.get(), "more", 4), 4);
       },
       false},
      {"truncated", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 10), 0); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("a");
    WriteFile(path, std::string(8192, 'A'));
    base::Result<sourceFile> file = OpenIn(dir, "a");
    ASSERT_TRUE(file.ok());
    std::string buf(4096, '\0');
    ASSERT_TRUE(file->Read(buf).ok());
    c.change(path);
    while (true) {
      base::Result<size_t> n = file->Read(buf);
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
    }
    EXPECT_EQ(file->ReadWhole(), c.want_whole);
  }
}

// A file read only in part was not sent whole.
TEST(SourceFile, NotReadWholeWithoutReachingTheEnd) {
  TempDir dir;
  WriteFile(dir.Join("a"), "ABCDEF");
  base::Result<sourceFile> file = OpenIn(dir, "a");
  ASSERT_TRUE(file.ok());
  std::string buf(3, '\0');
  ASSERT_EQ(*file->Read(buf), 3u);
  EXPECT_FALSE(file->ReadWhole());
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
    base::Result<sourceFile> file = OpenIn(dir, c.name);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), c.reason);
  }
}

TEST(SourceFile, ReadAfterCloseFails) {
  TempDir dir;
  WriteFile(dir.Join("a"), "A");
  base::Result<sourceFile> file = OpenIn(dir, "a");
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->Close().ok());
  std::string buf(8, '\0');
  base::Result<size_t> n = file->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "read " + dir.Join("a") + ": Bad file descriptor");
}

// A run opens a message's files shown as their folder joined with their
// names and, once it knows the file is the one it listed, lets it point to
// the state it keeps anyway; the entry of a link keeps its own.
TEST(SourceFile, OpenedInAFolderAndSharingItsState) {
  TempDir dir;
  WriteFile(dir.Join("a.csv"), "AAAA");
  ASSERT_EQ(::symlink("a.csv", dir.Join("link").c_str()), 0);
  base::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string shown = dir.path() + "/./";
  for (const std::string name : {"a.csv", "link"}) {
    SCOPED_TRACE(name);
    base::Result<sourceFile> file = sourceFile::OpenIn(folder.get(), name, shown);
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_EQ(file->Name(), dir.Join(name));
    const fileState kept = file->opened();
    const fileState entry = file->entry();
    file->ShareState(kept);
    // Moved, as a vector of them moves it.
    sourceFile moved = std::move(file).value();
    EXPECT_EQ(&moved.opened(), &kept);
    EXPECT_EQ(moved.Size(), 4u);
    EXPECT_EQ(S_ISLNK(moved.entry().st_mode), name == "link");
    EXPECT_TRUE(sameFileState(moved.entry(), entry));
    // What handling needs of it comes back as a stat: a file of one name
    // is never looked for among the others.
    const struct stat back = moved.opened().toStat();
    EXPECT_EQ(back.st_nlink, 1u);
    EXPECT_EQ(back.st_mode, kept.st_mode);
    EXPECT_TRUE(sameFileState(back, kept));
    EXPECT_EQ(ReadAll(moved, 2), "AAAA");
    EXPECT_TRUE(moved.ReadWhole());
  }
}

// Bytes that come after the end was met were written meanwhile: the file
// did not go out as one version of itself.
TEST(SourceFile, NotReadWholeWhenItGrowsAfterItsEnd) {
  TempDir dir;
  const std::string path = dir.Join("a");
  WriteFile(path, "ABC");
  base::Result<sourceFile> file = OpenIn(dir, "a");
  ASSERT_TRUE(file.ok());
  std::string buf(8, '\0');
  ASSERT_EQ(*file->Read(buf), 3u);
  ASSERT_EQ(*file->Read(buf), 0u);
  EXPECT_TRUE(file->ReadWhole());
  {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND));
    ASSERT_EQ(::write(fd.get(), "D", 1), 1);
  }
  ASSERT_EQ(*file->Read(buf), 1u);
  EXPECT_FALSE(file->ReadWhole());
  EXPECT_TRUE(file->ChangedWhileRead());
}

}  // namespace
}  // namespace larkpost::run
