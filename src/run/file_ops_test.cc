// File operations on a real disk: no-replace moves, copies across file
// systems, folder creation.
#include "run/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "testing/other_file_system.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace larkpost::run {
namespace {

using testing::OtherFileSystem;
using testing::ReadFile;
using testing::ScopedUmask;
using testing::TempDir;
using testing::WriteFile;

// Gives the permission, set-user-ID, set-group-ID and sticky bits of the entry itself, since lstat
// does not follow a link, or 0 when lstat fails.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A dangling link counts as a link, because lstat looks at the link and not at what it names.
bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// What `path` is now: "file <content>", "folder", "link <target>" or "none".
std::string Describe(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // symlink_status does not follow a link, and the error_code overloads here and below report
  // failures in ec instead of throwing, so a path that is not there falls through to "none".
  fs::file_status st = fs::symlink_status(path, ec);
  if (fs::is_symlink(st)) return "link " + fs::read_symlink(path, ec).string();
  if (fs::is_directory(st)) return "folder";
  // The whole content is part of the description, so a comparison such as "file OLD" shows that a
  // target kept both its kind and its bytes.
  if (fs::is_regular_file(st)) return "file " + ReadFile(path);
  return "none";
}

// Uses lstat, so a dangling link left behind still counts as existing; the tests use this to show
// that a source is gone.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in `folder`, sorted: to see that no temporary file is left.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  // The iterator never yields "." or "..", and it throws if the folder cannot be opened, since no
  // error_code is passed.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorting makes the result comparable with a literal vector, whatever order the folder lists its
  // entries in.
  std::sort(names.begin(), names.end());
  return names;
}

base::UniqueFd OpenFolder(const std::string& path) {
  // O_DIRECTORY makes the open fail on anything but a folder. EXPECT is used rather than ASSERT
  // because gtest's ASSERT macros work only in functions that return void.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << path;
  return fd;
}

// A move from `from` in `from_dir` to `to` in `to_dir`, both folders opened.
struct Move {
  Move(const std::string& from_dir, std::string from, const std::string& to_dir, std::string to)
      : from_fd(OpenFolder(from_dir)), to_fd(OpenFolder(to_dir)) {
    request.from_dir = from_fd.get();
    request.from = std::move(from);
    // When both paths are the same string, both sides of the request carry the one descriptor, and
    // to_fd is opened but left unused.
    request.to_dir = from_dir == to_dir ? from_fd.get() : to_fd.get();
    request.to = std::move(to);
    // This prefix is why the expected failures below read "target \"sent/b\" already exists".
    request.shown_to = "sent/" + request.to;
  }
  base::UniqueFd from_fd;
  base::UniqueFd to_fd;
  // request only borrows the raw descriptors of from_fd and to_fd, which close with this Move, so
  // a request must not be used after its Move is gone.
  moveRequest request;
};

TEST(MakeFolders, CreatesMissingParentsWithModeLessUmask) {
  struct Case {
    mode_t umask;
    mode_t want;
  };
  // The wanted mode is 0750 with the umask bits cleared. For example, 0037 clears group write and
  // execute and every bit for others, so rwxr-x--- becomes rwxr----- (0740), while 0027 leaves
  // 0750 because 0750 has no group write bit to clear.
  const Case cases[] = {{0022, 0750}, {0, 0750}, {0077, 0700}, {0027, 0750}, {0037, 0740}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    TempDir dir;
    ScopedUmask mask(c.umask);
    ASSERT_TRUE(makeFolders(dir.Join("sent/2024/02"), 0750).ok());
    // Each level that had to be created, not only the last one, must come out with the mode.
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
  // Trailing slashes, ".", a link to a folder and a ".." that comes back to the same folder must
  // all count as an existing folder.
  for (const char* path : {"keep", "keep/", "keep//", "link", ".", "keep/../keep"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(makeFolders(dir.Join(path), 0750).ok());
  }
  // makeFolders was asked for 0750, but "keep" keeps its 0700, so an existing folder's mode is
  // left alone.
  EXPECT_EQ(ModeOf(dir.Join("keep")), 0700u);
  EXPECT_TRUE(makeFolders("/", 0750).ok());
  // Trailing slashes and ".." elements are allowed on the way.
  ASSERT_TRUE(makeFolders(dir.Join("new//a/../b///"), 0750).ok());
  // "new/a" exists even though ".." follows it, so makeFolders walks the path element by element
  // on disk; it does not clean the path the way cleanPath would, which would turn it into "new/b"
  // alone.
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("new/a")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("new/b")));
}

TEST(MakeFolders, FailsWithTheCauseOnEmptyPathOrAFileInTheWay) {
  TempDir dir;
  WriteFile(dir.Join("file"), "x");
  ASSERT_EQ(::symlink("file", dir.Join("filelink").c_str()), 0);
  ASSERT_EQ(::symlink("missing", dir.Join("dangling").c_str()), 0);
  EXPECT_EQ(makeFolders("", 0750).message(), "No such file or directory");
  EXPECT_EQ(makeFolders(dir.Join("file"), 0750).message(), "Not a directory");
  // A regular file used as a parent fails in the same way as a file at the full path.
  EXPECT_EQ(makeFolders(dir.Join("file/sub"), 0750).message(), "Not a directory");
  // A link to a file is followed and found not to be a folder; for the dangling link below, only
  // the failure is checked, not its text.
  EXPECT_EQ(makeFolders(dir.Join("filelink"), 0750).message(), "Not a directory");
  EXPECT_FALSE(makeFolders(dir.Join("dangling"), 0750).ok());
  // A failure must leave whatever was in the way unchanged.
  EXPECT_EQ(ReadFile(dir.Join("file")), "x");
  EXPECT_TRUE(IsLink(dir.Join("dangling")));
}

TEST(MoveNoReplace, MovesIntoAFreeName) {
  TempDir dir;
  WriteFile(dir.Join("a"), "A");
  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0750), 0);
  Move m(dir.path(), "a", dir.Join("sub"), "b");
  ASSERT_TRUE(moveNoReplace(m.request).ok());
  EXPECT_FALSE(Exists(dir.Join("a")));
  EXPECT_EQ(ReadFile(dir.Join("sub/b")), "A");
}

TEST(MoveNoReplace, NeverReplacesAnExistingTarget) {
  struct Case {
    const char* name;
    // A plain function pointer is enough here, because captureless lambdas convert to one. Each
    // case's name is also what Describe must report for the target afterwards.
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
    Move m(dir.path(), "a", dir.path(), "b");
    // Each of the three strategies meets the same occupied target, and after every refusal the
    // source must still hold its content.
    for (auto move : {&moveNoReplace, &linkThenUnlink, &reserveThenRename}) {
      EXPECT_EQ(move(m.request).message(), "target \"sent/b\" already exists");
      EXPECT_EQ(ReadFile(dir.Join("a")), "A");
    }
    // The target is checked only after all three attempts, so none of them may have touched it.
    EXPECT_EQ(Describe(dir.Join("b")), c.name);
  }
}

// The reservation taken for a rename that cannot replace nothing is gone
// again when the rename fails.
TEST(MoveNoReplace, AFailedRenameLeavesNoReservation) {
  TempDir dir;
  // The source does not exist, so the rename that follows the reservation fails, and the
  // reservation must be gone afterwards.
  Move m(dir.path(), "missing", dir.path(), "b");
  EXPECT_EQ(reserveThenRename(m.request).message(), "No such file or directory");
  EXPECT_FALSE(Exists(dir.Join("b")));
}

TEST(MoveNoReplace, SameNameChangesNothing) {
  TempDir dir;
  WriteFile(dir.Join("a"), "A");
  // "./a" spells the same entry another way and must also count as the same name.
  for (const char* to : {"a", "./a"}) {
    Move m(dir.path(), "a", dir.path(), to);
    EXPECT_TRUE(moveNoReplace(m.request).ok());
    EXPECT_EQ(ReadFile(dir.Join("a")), "A");
  }
}

TEST(MoveNoReplace, MovesASymbolicLinkItself) {
  // Each strategy moves both a live link and a dangling one; the link's target keeping "T" shows
  // that the links were moved without being followed.
  for (auto move : {&moveNoReplace, &linkThenUnlink, &reserveThenRename}) {
    TempDir dir;
    WriteFile(dir.Join("target"), "T");
    ASSERT_EQ(::symlink("target", dir.Join("link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", dir.Join("dangling").c_str()), 0);
    Move link(dir.path(), "link", dir.path(), "moved");
    Move dangling(dir.path(), "dangling", dir.path(), "moved-dangling");
    ASSERT_TRUE(move(link.request).ok());
    ASSERT_TRUE(move(dangling.request).ok());
    EXPECT_TRUE(IsLink(dir.Join("moved")));
    EXPECT_TRUE(IsLink(dir.Join("moved-dangling")));
    EXPECT_FALSE(Exists(dir.Join("link")));
    EXPECT_FALSE(Exists(dir.Join("dangling")));
    EXPECT_EQ(ReadFile(dir.Join("target")), "T");
  }
}

TEST(MoveNoReplace, FailsWithTheSystemsReason) {
  TempDir dir;
  WriteFile(dir.Join("a"), "A");
  Move missing(dir.path(), "gone", dir.path(), "b");
  EXPECT_EQ(moveNoReplace(missing.request).message(), "No such file or directory");
  // The target's parent folder does not exist; the system's reason is passed through, and the
  // source stays.
  Move no_folder(dir.path(), "a", dir.path(), "missing/b");
  EXPECT_EQ(moveNoReplace(no_folder.request).message(), "No such file or directory");
  EXPECT_EQ(ReadFile(dir.Join("a")), "A");
}

// The content, mode and times of a file moved onto another file system, and
// nothing left behind.
TEST(MoveAcrossFileSystems, CopiesByteForByteWithModeAndTimesThenRemovesTheSource) {
  TempDir dir;
  OtherFileSystem other(dir.path());
  // why_not() is empty only when a second file system could be set up; otherwise the test is
  // skipped with that text as the reason.
  if (!other.why_not().empty()) GTEST_SKIP() << other.why_not();
  std::string content;
  // 3 << 20 is 3,145,728, so the file holds 3,145,745 bytes, more than 3 MiB.
  for (int i = 0; i < (3 << 20) + 17; ++i) content.push_back(static_cast<char>(i * 131 % 251));
  ASSERT_EQ(::mkdir((other.path() + "/2024").c_str(), 0750), 0);
  struct Case {
    const char* name;
    std::string data;
    mode_t mode;
    const char* to;  // below the other folder
  };
  const Case cases[] = {
      {"large.bin", content, 0640, "large.bin"},
      {"empty", "", 0600, "empty"},
      {"script.sh", "#!/bin/sh\n", 0755, "2024/renamed.sh"},
      {"setuid", "S", 04755, "setuid"},
  };
  // With umask 0077 a mode taken through the umask would drop bits; for example, 0755 would become
  // 0700, so the checks below would catch it.
  ScopedUmask mask(0077);  // the copy's mode must not depend on it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = dir.Join(c.name);
    WriteFile(from, c.data);
    ASSERT_EQ(::chmod(from.c_str(), c.mode), 0);
    // The access time (1700000000.123456789) and the modification time (1600000000.987654321)
    // differ, so a copy that swapped them would fail the checks below.
    const struct timespec times[2] = {{1700000000, 123456789}, {1600000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);

    Move m(dir.path(), c.name, other.path(), c.to);
    base::Status st = moveNoReplace(m.request);
    ASSERT_TRUE(st.ok()) << st.message();
    const std::string to = other.path() + "/" + c.to;
    EXPECT_FALSE(Exists(from));
    struct stat moved;  // before reading it moves the access time
    ASSERT_EQ(::stat(to.c_str(), &moved), 0);
    // EXPECT_TRUE on == is used because EXPECT_EQ would print both strings on a failure, and one
    // of them can be 3 MiB long.
    EXPECT_TRUE(ReadFile(to) == c.data);
    // Permission bits only: no set-user-ID bit on a copy owned by this user.
    EXPECT_EQ(moved.st_mode & 07777, c.mode & 0777);
    EXPECT_EQ(moved.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(moved.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(moved.st_atim.tv_sec, 1700000000);
  }
  // Only the final names remain on the other side: no temporary copy is left, and every source was
  // removed, as checked in the loop.
  EXPECT_EQ(Names(other.path()), (std::vector<std::string>{"2024", "empty", "large.bin", "setuid"}));
  EXPECT_EQ(Names(other.path() + "/2024"), std::vector<std::string>{"renamed.sh"});
}

TEST(MoveAcrossFileSystems, MovesALinkAsALink) {
  TempDir dir;
  OtherFileSystem other(dir.path());
  if (!other.why_not().empty()) GTEST_SKIP() << other.why_not();
  WriteFile(dir.Join("target"), "T");
  ASSERT_EQ(::symlink("target", dir.Join("link").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere/at/all", dir.Join("dangling").c_str()), 0);
  for (const char* name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    struct stat before;
    ASSERT_EQ(::lstat(dir.Join(name).c_str(), &before), 0);
    Move m(dir.path(), name, other.path(), name);
    // expected is the lstat of the link itself, so the check before the move compares the link,
    // not its target.
    m.request.expected = &before;
    base::Status st = moveNoReplace(m.request);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_FALSE(Exists(dir.Join(name)));
  }
  // The relative target "target" is copied exactly as written, without being resolved.
  EXPECT_EQ(Describe(other.path() + "/link"), "link target");
  EXPECT_EQ(Describe(other.path() + "/dangling"), "link /nowhere/at/all");
  EXPECT_EQ(ReadFile(dir.Join("target")), "T");
  EXPECT_EQ(Names(other.path()), (std::vector<std::string>{"dangling", "link"}));
}

// Every failure leaves exactly one copy, the source, and no temporary file.
TEST(MoveAcrossFileSystems, FailuresLeaveTheSourceAlone) {
  TempDir dir;
  OtherFileSystem other(dir.path());
  if (!other.why_not().empty()) GTEST_SKIP() << other.why_not();
  testing::ScopedPermissionsBind bind;
  ASSERT_TRUE(bind.ok());
  struct Case {
    const char* name;
    std::function<void(const std::string& src, const std::string& dst)> prepare;
    std::string want;
    // The sorted names the target folder must hold afterwards; an empty list means that neither a
    // copy nor a temporary was left.
    std::vector<std::string> want_there;  // the names in the target folder
  };
  const Case cases[] = {
      {"target exists",
       [](const std::string&, const std::string& dst) { WriteFile(dst + "/a", "OLD"); },
       "target \"sent/a\" already exists",
       {"a"}},
      {"target is a dangling link",
       [](const std::string&, const std::string& dst) {
         ASSERT_EQ(::symlink("nowhere", (dst + "/a").c_str()), 0);
       },
       "target \"sent/a\" already exists",
       {"a"}},
      {"target folder not writable",
       [](const std::string&, const std::string& dst) { ASSERT_EQ(::chmod(dst.c_str(), 0500), 0); },
       "Permission denied",
       {}},
      // The copy landed, but the source cannot be removed: the copy goes again.
      {"source folder not writable",
       [](const std::string& src, const std::string&) { ASSERT_EQ(::chmod(src.c_str(), 0500), 0); },
       "Permission denied",
       {}},
      {"source unreadable",
       [](const std::string& src, const std::string&) {
         ASSERT_EQ(::chmod((src + "/a").c_str(), 0200), 0);
       },
       "Permission denied",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the array names its folders, so each case starts with a fresh source
    // folder and a fresh target folder.
    const std::string src = dir.Join(std::string("src-") + std::to_string(&c - cases));
    const std::string dst = other.path() + "/" + std::to_string(&c - cases);
    ASSERT_EQ(::mkdir(src.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dst.c_str(), 0700), 0);
    WriteFile(src + "/a", "A");
    c.prepare(src, dst);
    Move m(src, "a", dst, "a");
    EXPECT_EQ(moveNoReplace(m.request).message(), c.want);
    // The permissions are restored before the checks, so that ReadFile and Names can read what the
    // case made unreadable.
    ASSERT_EQ(::chmod(src.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dst.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((src + "/a").c_str(), 0600), 0);
    EXPECT_EQ(ReadFile(src + "/a"), "A");
    EXPECT_EQ(Names(src), std::vector<std::string>{"a"});
    EXPECT_EQ(Names(dst), c.want_there);
  }
}

// The file must still be the one that was sent, on this path too.
TEST(MoveAcrossFileSystems, RefusesAFileThatChangedSinceItWasSent) {
  TempDir dir;
  OtherFileSystem other(dir.path());
  if (!other.why_not().empty()) GTEST_SKIP() << other.why_not();
  WriteFile(dir.Join("a"), "AAAA");
  struct stat sent;
  ASSERT_EQ(::lstat(dir.Join("a").c_str(), &sent), 0);
  // Rewritten in place at the same size, with a later time.
  const struct timespec later[2] = {{0, UTIME_OMIT}, {sent.st_mtim.tv_sec + 5, 0}};
  WriteFile(dir.Join("a"), "BBBB");
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join("a").c_str(), later, 0), 0);
  Move m(dir.path(), "a", other.path(), "a");
  m.request.expected = &sent;
  EXPECT_EQ(moveNoReplace(m.request).message(), "changed after it was sent");
  EXPECT_EQ(ReadFile(dir.Join("a")), "BBBB");
  // The refusal happens before anything is created on the other file system.
  EXPECT_TRUE(Names(other.path()).empty());
}

// A drop box (write and search, no read) on another file system, as its
// non-root user meets it: the move copies into it and takes the file out of
// the source, without the folder sync that would need read permission.
TEST(MoveAcrossFileSystems, IntoADropBoxAsAnotherUser) {
  TempDir dir;
  testing::OtherFileSystem other(dir.path());
  if (!other.why_not().empty()) GTEST_SKIP() << other.why_not();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t nobody = 65534;
  const std::string source = dir.Join("outbox");
  const std::string box = other.path() + "/box";
  ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
  // 0733 gives the owner every right and gives group and others write and search without read. The
  // chmod below sets these bits exactly, because mkdir's mode is reduced by the umask.
  ASSERT_EQ(::mkdir(box.c_str(), 0733), 0);
  ASSERT_EQ(::chmod(box.c_str(), 0733), 0);  // whatever the umask
  WriteFile(source + "/a.csv", "A");
  // nobody must own the outbox and the file, so that as that user the child can read the file and
  // remove it from the outbox.
  ASSERT_EQ(::chown(source.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown((source + "/a.csv").c_str(), nobody, nobody), 0);
  // Both parent folders get search permission for others, so that nobody can reach the outbox and
  // the box.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(other.path().c_str(), 0755), 0);
  // The move runs in a child that has become that user; its exit status
  // tells the outcome: 0 moved, 1 refused, 2 could not become the user.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The supplementary groups and the group id are dropped before the user id, because once the
    // user id is no longer root the process cannot change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) _exit(2);
    // As the run does: the destination opened for *at calls alone.
    base::UniqueFd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // openTargetFolder is used because the box gives this user no read permission, and the header
    // says the folder need not be readable.
    base::Result<base::UniqueFd> to = openTargetFolder(box);
    if (!from.valid() || !to.ok()) _exit(1);
    const moveRequest move{.from_dir = from.get(), .from = "a.csv", .to_dir = to->get(),
                           .to = "a.csv", .shown_to = box + "/a.csv"};
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // parent, so only the exit status reports back.
    _exit(moveNoReplace(move).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The child exits with 2 when it could not become nobody; that is a failed setup, kept apart
  // from a refused move.
  ASSERT_NE(WEXITSTATUS(status), 2) << "could not become another user";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(Exists(source + "/a.csv"));
  EXPECT_EQ(ReadFile(box + "/a.csv"), "A");
}

}  // namespace
}  // namespace larkpost::run
