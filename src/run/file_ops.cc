// File operations of post-processing, relative to opened folders: no-replace
// moves, the safe copy across file systems, folders made with their parents.
#include "run/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/quoted.h"
#include "run/joined_path.h"
#include "run/private_names.h"
#include "run/source_file.h"

namespace larkpost::run {
namespace {

base::Status cause(int err) { return base::ErrnoError("", err); }

base::Status targetExists(const moveRequest& move) {
  return base::Status::Error(fmt::format("target {} already exists", base::quoted(move.shown_to)));
}

const char kChanged[] = "changed after it was sent";

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `to` split into the folder part (empty: `to_dir` itself) and the last
// element.
std::string parentOf(std::string_view to) {
  size_t slash = to.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(to.substr(0, slash + 1));
}

// Removes an entry of a folder when it goes, unless released first: a copy
// that must not outlive a failed move.
class entryGuard {
 public:
  entryGuard(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~entryGuard() {
    if (!name_.empty()) (void)::unlinkat(dir_, name_.c_str(), 0);
  }
  entryGuard(const entryGuard&) = delete;
  entryGuard& operator=(const entryGuard&) = delete;
  void release() { name_.clear(); }

 private:
  int dir_;
  std::string name_;
};

// Syncs the folder that holds `to`, so a new name in it survives a crash
// before the source is removed.
base::Status syncTargetFolder(const moveRequest& move) {
  std::string parent = parentOf(move.to);
  base::UniqueFd dir(::openat(move.to_dir, parent.empty() ? "." : parent.c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A drop box grants write and search but not read: the folder cannot be
  // opened to sync it. The operator gave no more; the file is synced, and
  // the move goes on without the folder's sync rather than fail.
  if (!dir.valid() && errno == EACCES) return base::Status::OK();
  if (!dir.valid()) return cause(errno);
  // Some file systems cannot sync a folder at all (EINVAL); they give no
  // better guarantee to ask for.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return cause(errno);
  return base::Status::OK();
}

// Removes the source once its copy is in place. The name must still hold
// the file that was copied (`copied`, sameFileState); otherwise it is left,
// and so is the copy of what was sent.
base::Status removeSource(const moveRequest& move, const struct stat& copied,
                          entryGuard& copy_guard) {
  struct stat now;
  if (::fstatat(move.from_dir, move.from.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone already: the file lives on under its new name alone.
    if (errno == ENOENT) {
      copy_guard.release();
      return base::Status::OK();
    }
    return cause(errno);
  }
  if (!sameFileState(now, copied)) {
    copy_guard.release();
    return base::Status::Error("changed while it was copied; the copy stays beside it");
  }
  if (::unlinkat(move.from_dir, move.from.c_str(), 0) != 0 && errno != ENOENT) {
    // copy_guard removes the copy: the file stays where it was, once.
    return cause(errno);
  }
  copy_guard.release();
  return base::Status::OK();
}

// A name for a temporary file beside move.to that nobody else uses: the
// move's own private name when it has a token.
std::string temporaryName(const moveRequest& move, int attempt) {
  if (!move.token.empty()) return parentOf(move.to) + copyName(move.token);
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return fmt::format("{}{}{}-{:x}-{}.tmp", parentOf(move.to), kReservedPrefix, ::getpid(),
                     static_cast<unsigned long long>(now), attempt);
}

// Creates the temporary copy's file exclusively, never through a link.
base::Result<std::pair<base::UniqueFd, std::string>> createTemporary(const moveRequest& move,
                                                                     mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    std::string name = temporaryName(move, attempt);
    int fd = ::openat(move.to_dir, name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{base::UniqueFd(fd), std::move(name)};
    if (errno != EEXIST || attempt >= 100) return cause(errno);
    // A token's temporary is this file's alone: one still there is a
    // partial copy of an attempt before, of no more use.
    if (!move.token.empty() && ::unlinkat(move.to_dir, name.c_str(), 0) != 0) return cause(errno);
  }
}

// Copies every byte of `in` into `out` from their starts; copy_file_range
// where the kernel can, read and write where it cannot.
base::Status copyContent(int in, int out) {
  off_t in_at = 0;
  off_t out_at = 0;
  bool ranged = true;
  std::vector<char> buf;
  for (;;) {
    ssize_t n;
    if (ranged) {
      n = ::copy_file_range(in, &in_at, out, &out_at, size_t{1} << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        ranged = false;
        buf.resize(size_t{1} << 17);
        continue;
      }
    } else {
      n = ::pread(in, buf.data(), buf.size(), in_at);
      for (ssize_t done = 0; n > 0 && done < n;) {
        ssize_t w = ::pwrite(out, buf.data() + done, static_cast<size_t>(n - done), out_at);
        if (w < 0) {
          if (errno == EINTR) continue;
          return cause(errno);
        }
        done += w;
        out_at += w;
      }
      if (n > 0) in_at += n;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return cause(errno);
    }
    if (n == 0) return base::Status::OK();
  }
}

base::Status copyFileAcross(const moveRequest& move) {
  base::UniqueFd in(::openat(move.from_dir, move.from.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid()) return cause(errno);
  struct stat before;
  if (::fstat(in.get(), &before) != 0) return cause(errno);
  if (move.expected != nullptr && !sameFileState(before, *move.expected)) {
    return base::Status::Error(kChanged);
  }
  if (!S_ISREG(before.st_mode)) return base::Status::Error("not a regular file");

  // Permission bits only: a set-user-ID or set-group-ID bit would now hand
  // out this process's owner.
  const mode_t mode = before.st_mode & 0777;
  auto temp = createTemporary(move, mode);
  if (!temp.ok()) return temp.error();
  auto& [out, temp_name] = *temp;
  entryGuard copy_guard(move.to_dir, temp_name);
  if (base::Status st = copyContent(in.get(), out.get()); !st.ok()) return st;

  struct stat after;
  if (::fstat(in.get(), &after) != 0) return cause(errno);
  if (!sameFileState(before, after)) return base::Status::Error("changed while it was copied");
  // The umask took bits off at creation.
  if (::fchmod(out.get(), mode) != 0) return cause(errno);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (::futimens(out.get(), times) != 0) return cause(errno);
  if (::fsync(out.get()) != 0) return cause(errno);
  // A failed close can be a failed write that surfaced late (NFS).
  if (::close(out.release()) != 0) return cause(errno);

  // The final name, given without replacing anything.
  const moveRequest publish{.from_dir = move.to_dir,
                            .from = temp_name,
                            .to_dir = move.to_dir,
                            .to = move.to,
                            .shown_to = move.shown_to};
  if (base::Status st = moveNoReplace(publish); !st.ok()) return st;
  copy_guard.release();
  entryGuard final_guard(move.to_dir, move.to);
  if (base::Status st = syncTargetFolder(move); !st.ok()) return st;
  return removeSource(move, after, final_guard);
}

base::Status copyLinkAcross(const moveRequest& move, const struct stat& link) {
  if (move.expected != nullptr && !sameFileState(link, *move.expected)) {
    return base::Status::Error(kChanged);
  }
  std::string target(static_cast<size_t>(link.st_size) + 1, '\0');
  ssize_t n = ::readlinkat(move.from_dir, move.from.c_str(), target.data(), target.size());
  if (n < 0) return cause(errno);
  // A longer target than lstat said: the link was replaced meanwhile.
  if (static_cast<size_t>(n) >= target.size()) return base::Status::Error("changed while it was copied");
  target.resize(static_cast<size_t>(n));

  // symlinkat never replaces: an existing name fails with EEXIST.
  if (::symlinkat(target.c_str(), move.to_dir, move.to.c_str()) != 0) {
    return errno == EEXIST ? targetExists(move) : cause(errno);
  }
  entryGuard final_guard(move.to_dir, move.to);
  const struct timespec times[2] = {link.st_atim, link.st_mtim};
  // The link's own times are kept where the file system allows; the link
  // works the same without them.
  (void)::utimensat(move.to_dir, move.to.c_str(), times, AT_SYMLINK_NOFOLLOW);
  if (base::Status st = syncTargetFolder(move); !st.ok()) return st;
  return removeSource(move, link, final_guard);
}

base::Status copyAcross(const moveRequest& move) {
  struct stat st;
  if (::fstatat(move.from_dir, move.from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return cause(errno);
  }
  if (move.before_copy) {
    if (base::Status noted = move.before_copy(move); !noted.ok()) return noted;
  }
  if (S_ISLNK(st.st_mode)) return copyLinkAcross(move, st);
  return copyFileAcross(move);
}

// Whether the open files `a` and `b` hold the same bytes.
bool sameBytes(int a, int b) {
  std::vector<char> left(size_t{1} << 16);
  std::vector<char> right(left.size());
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(a, left.data(), left.size(), at);
    if (n < 0) return false;
    // A regular file gives what it has up to its end; both have one size.
    if (::pread(b, right.data(), static_cast<size_t>(n), at) != n) return false;
    if (n == 0) return true;
    if (std::memcmp(left.data(), right.data(), static_cast<size_t>(n)) != 0) return false;
    at += n;
  }
}

}  // namespace

bool isCopyOf(int copy_dir, const std::string& copy, int original_dir,
              const std::string& original) {
  struct stat a;
  struct stat b;
  if (::fstatat(copy_dir, copy.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstatat(original_dir, original.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (S_ISLNK(a.st_mode) && S_ISLNK(b.st_mode)) {
    std::string left(static_cast<size_t>(a.st_size) + 1, '\0');
    std::string right(static_cast<size_t>(b.st_size) + 1, '\0');
    const ssize_t n = ::readlinkat(copy_dir, copy.c_str(), left.data(), left.size());
    const ssize_t m = ::readlinkat(original_dir, original.c_str(), right.data(), right.size());
    return n >= 0 && n == m && left == right;
  }
  if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode) || a.st_size != b.st_size ||
      a.st_mtim.tv_sec != b.st_mtim.tv_sec || a.st_mtim.tv_nsec != b.st_mtim.tv_nsec) {
    return false;
  }
  base::UniqueFd left(::openat(copy_dir, copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  base::UniqueFd right(
      ::openat(original_dir, original.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return left.valid() && right.valid() && sameBytes(left.get(), right.get());
}

base::Status makeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return cause(ENOENT);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? base::Status::OK() : cause(ENOTDIR);
  }

  // The parent: drop trailing slashes, then the last element.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (base::Status st_parent = makeFolders(path.substr(0, start - 1), mode); !st_parent.ok()) {
      return st_parent;
    }
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Made meanwhile by someone else, or a ".." element naming a folder.
    if (isFolder(path)) return base::Status::OK();
    return cause(err == EEXIST ? ENOTDIR : err);
  }
  return base::Status::OK();
}

base::Result<base::UniqueFd> openTargetFolder(const std::string& path) {
  // O_PATH: moving into a folder needs the right to write and search it, not
  // to list it.
  base::UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return cause(errno);
  return fd;
}

base::Status reserveThenRename(const moveRequest& move) {
  // The target name is taken first by an empty file made exclusively, so no
  // existing file can be replaced; the rename then replaces only that.
  base::UniqueFd reserved(::openat(move.to_dir, move.to.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!reserved.valid()) return errno == EEXIST ? targetExists(move) : cause(errno);
  reserved.reset();
  if (::renameat(move.from_dir, move.from.c_str(), move.to_dir, move.to.c_str()) != 0) {
    const int err = errno;
    (void)::unlinkat(move.to_dir, move.to.c_str(), 0);
    return cause(err);
  }
  return base::Status::OK();
}

base::Status moveNoReplace(const moveRequest& move) {
  // rename(2) onto the same name is a no-op; RENAME_NOREPLACE would call the
  // file itself an existing target.
  if (move.from_dir == move.to_dir && cleanPath(move.to) == move.from) return base::Status::OK();
  if (::renameat2(move.from_dir, move.from.c_str(), move.to_dir, move.to.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return base::Status::OK();
  }
  int err = errno;
  if (err == EXDEV) return copyAcross(move);
  if (err == EEXIST) return targetExists(move);
  // The file system cannot rename without replacing.
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) return linkThenUnlink(move);
  return cause(err);
}

base::Status linkThenUnlink(const moveRequest& move) {
  // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself.
  if (::linkat(move.from_dir, move.from.c_str(), move.to_dir, move.to.c_str(), 0) != 0) {
    int err = errno;
    if (err == EXDEV) return copyAcross(move);
    // Protected hard links (fs.protected_hardlinks) refuse a link to a file
    // someone else owns, as an exporter's files are.
    if (err == EPERM) return reserveThenRename(move);
    return err == EEXIST ? targetExists(move) : cause(err);
  }
  if (::unlinkat(move.from_dir, move.from.c_str(), 0) != 0) {
    int err = errno;
    // Gone already: the file lives on under its new name alone.
    if (err == ENOENT) return base::Status::OK();
    // The old name still holds the file, so dropping the new one loses nothing.
    (void)::unlinkat(move.to_dir, move.to.c_str(), 0);
    return cause(err);
  }
  return base::Status::OK();
}

}  // namespace larkpost::run
