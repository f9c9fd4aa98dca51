/*
 * Checks makeFolders, moveNoReplace and linkThenUnlink against real folders, files and symbolic
 * links. ModeOf, IsLink, Describe and Exists inspect paths without following links, so a link is
 * judged as itself and not as its target. Most tests run a table of cases under SCOPED_TRACE, with
 * a new TempDir per case so no case sees another's paths. The cross-file-system test skips itself
 * when no second file system can be found.
 */
#include "app/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace larkpost::app {
namespace {

using testing::ReadFile;
using testing::ScopedUmask;
using testing::TempDir;
using testing::WriteFile;

// Uses lstat so a link reports its own mode. 07777 keeps the permission, setuid, setgid and sticky
// bits and drops the file-type bits. A missing path gives 0, which never equals an expected mode.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Also true for a dangling link, because lstat does not follow it.
bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// What `path` is now: "file <content>", "folder", "link <target>" or "none".
std::string Describe(const std::string& path) {
  namespace fs = std::filesystem;
  // The error_code overloads keep a missing path from throwing: symlink_status then reports
  // not-found and the result is "none".
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  // These strings match the case names in NeverReplacesAnExistingTarget, so one comparison shows
  // that the target was left as it was.
  if (fs::is_symlink(st)) return "link " + fs::read_symlink(path, ec).string();
  if (fs::is_directory(st)) return "folder";
  if (fs::is_regular_file(st)) return "file " + ReadFile(path);
  return "none";
}

// A dangling link counts as existing here, which the link tests depend on.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(MakeFolders, CreatesMissingParentsWithModeLessUmask) {
  struct Case {
    mode_t umask;
    mode_t want;
  };
  // Wanted mode is 0750 with the umask bits cleared. For example, 0037 clears group write and
  // execute and all other bits, so 0750 becomes 0740. With 0077 it becomes 0700, and with 0027 it
  // stays 0750.
  const Case cases[] = {{0022, 0750}, {0, 0750}, {0077, 0700}, {0027, 0750}, {0037, 0740}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    TempDir dir;
    ScopedUmask mask(c.umask);
    ASSERT_TRUE(makeFolders(dir.Join("sent/2024/02"), 0750).ok());
    // Each level is checked because the parents are created with the same mode as the leaf.
    for (const char* level : {"sent", "sent/2024", "sent/2024/02"}) {
      SCOPED_TRACE(level);
      EXPECT_EQ(ModeOf(dir.Join(level)), c.want);
    }
  }
}

TEST(MakeFolders, AcceptsExistingFoldersUnchanged) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("keep").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.Join("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", dir.Join("link").c_str()), 0);
  // Trailing slashes, ".", "keep/../keep" and a link to a folder all pass the first stat as
  // folders.
  for (const char* path : {"keep", "keep/", "keep//", "link", ".", "keep/../keep"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(makeFolders(dir.Join(path), 0750).ok());
  }
  // An existing folder keeps its 0700 and is not changed to the requested 0750.
  EXPECT_EQ(ModeOf(dir.Join("keep")), 0700u);
  // For "/", stat succeeds at once, so no parent is ever computed.
  EXPECT_TRUE(makeFolders("/", 0750).ok());
  // Trailing slashes and ".." elements are allowed on the way.
  ASSERT_TRUE(makeFolders(dir.Join("new//a/../b///"), 0750).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("new/a")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("new/b")));
}

TEST(MakeFolders, FailsOnEmptyPathOrAFileInTheWay) {
  TempDir dir;
  WriteFile(dir.Join("file"), "x");
  ASSERT_EQ(::symlink("file", dir.Join("filelink").c_str()), 0);
  ASSERT_EQ(::symlink("missing", dir.Join("dangling").c_str()), 0);
  // An empty path fails before any system call, with ENOENT's text.
  EXPECT_EQ(makeFolders("", 0750).message(), "mkdir : No such file or directory");
  EXPECT_EQ(makeFolders(dir.Join("file"), 0750).message(),
            "mkdir " + dir.Join("file") + ": Not a directory");
  // This fails while creating the parent, because "file" exists and is not a folder.
  EXPECT_FALSE(makeFolders(dir.Join("file/sub"), 0750).ok());
  // stat follows the link to a regular file, so the result is not a folder. The dangling link
  // makes stat fail, then mkdir fails and isFolder rejects the path.
  EXPECT_FALSE(makeFolders(dir.Join("filelink"), 0750).ok());
  EXPECT_FALSE(makeFolders(dir.Join("dangling"), 0750).ok());
  // Every failure above leaves the things in the way untouched.
  EXPECT_EQ(ReadFile(dir.Join("file")), "x");
  EXPECT_TRUE(IsLink(dir.Join("dangling")));
}

TEST(MoveNoReplace, MovesIntoAFreeName) {
  TempDir dir;
  WriteFile(dir.Join("a"), "A");
  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0750), 0);
  ASSERT_TRUE(moveNoReplace(dir.Join("a"), dir.Join("sub/b")).ok());
  EXPECT_FALSE(Exists(dir.Join("a")));
  EXPECT_EQ(ReadFile(dir.Join("sub/b")), "A");
}

TEST(MoveNoReplace, NeverReplacesAnExistingTarget) {
  struct Case {
    const char* name;
    void (*make_target)(const std::string& path);
  };
  const Case cases[] = {
      {"file OLD", [](const std::string& p) { WriteFile(p, "OLD"); }},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0750), 0); }},
      {"link nowhere", [](const std::string& p) { ASSERT_EQ(::symlink("nowhere", p.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.Join("a"), "A");
    c.make_target(dir.Join("b"));
    // Both functions run on the same pair. After the first one fails, "a" must still be there for
    // the second.
    for (auto move : {&moveNoReplace, &linkThenUnlink}) {
      EXPECT_FALSE(move(dir.Join("a"), dir.Join("b")).ok());
      EXPECT_EQ(ReadFile(dir.Join("a")), "A");
    }
    EXPECT_EQ(Describe(dir.Join("b")), c.name);
  }
}

TEST(MoveNoReplace, SameNameChangesNothing) {
  TempDir dir;
  WriteFile(dir.Join("a"), "A");
  // Equal paths return before renameat2, which would otherwise report the file itself as an
  // existing target.
  EXPECT_TRUE(moveNoReplace(dir.Join("a"), dir.Join("a")).ok());
  EXPECT_EQ(ReadFile(dir.Join("a")), "A");
}

TEST(MoveNoReplace, MovesASymbolicLinkItself) {
  // The target keeps its content and the moved names are still links. The dangling link shows that
  // the link is never followed.
  for (auto move : {&moveNoReplace, &linkThenUnlink}) {
    TempDir dir;
    WriteFile(dir.Join("target"), "T");
    ASSERT_EQ(::symlink("target", dir.Join("link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", dir.Join("dangling").c_str()), 0);
    ASSERT_TRUE(move(dir.Join("link"), dir.Join("moved")).ok());
    ASSERT_TRUE(move(dir.Join("dangling"), dir.Join("moved-dangling")).ok());
    EXPECT_TRUE(IsLink(dir.Join("moved")));
    EXPECT_TRUE(IsLink(dir.Join("moved-dangling")));
    EXPECT_FALSE(Exists(dir.Join("link")));
    EXPECT_FALSE(Exists(dir.Join("dangling")));
    EXPECT_EQ(ReadFile(dir.Join("target")), "T");
  }
}

TEST(MoveNoReplace, FailsAcrossFileSystemsWithoutCopying) {
  TempDir dir;
  // mkdtemp replaces the trailing XXXXXX in place.
  char other_template[] = "/dev/shm/larkpost-test-XXXXXX";
  if (::mkdtemp(other_template) == nullptr) GTEST_SKIP() << "no /dev/shm";
  std::string other = other_template;
  struct stat here, there;
  ASSERT_EQ(::stat(dir.path().c_str(), &here), 0);
  ASSERT_EQ(::stat(other.c_str(), &there), 0);
  // On the same device the rename would succeed, so the case cannot be tested.
  if (here.st_dev == there.st_dev) {
    ::rmdir(other.c_str());
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  WriteFile(dir.Join("a"), "A");
  // Across devices the error is not one that makes moveNoReplace fall back to linkThenUnlink, so
  // it fails and copies nothing.
  EXPECT_FALSE(moveNoReplace(dir.Join("a"), other + "/a").ok());
  EXPECT_EQ(ReadFile(dir.Join("a")), "A");
  EXPECT_FALSE(Exists(other + "/a"));
  ::rmdir(other.c_str());
}

}  // namespace
}  // namespace larkpost::app
