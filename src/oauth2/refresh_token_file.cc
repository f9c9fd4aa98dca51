// Writing a rotated refresh token back: temporary file, fsync, rename, in
// the folder of the file itself, past any symbolic link to it.

#include "oauth2/refresh_token_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/quoted.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace larkpost::oauth2 {
namespace {

// The folder holding `path` ("." for a bare name).
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("writing", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Status::OK();
}

// Fills the open temporary file and closes it.
base::Status fill(base::UniqueFd fd, std::string_view token) {
  // mkostemp creates 0600 already, unless the umask takes the owner's bits.
  if (::fchmod(fd.get(), 0600) != 0) return base::ErrnoError("setting its mode", errno);
  std::string line(token);
  line += '\n';
  if (base::Status st = writeAll(fd.get(), line); !st.ok()) return st;
  if (::fsync(fd.get()) != 0) return base::ErrnoError("syncing it", errno);
  if (::close(fd.release()) != 0) return base::ErrnoError("closing it", errno);
  return base::Status::OK();
}

// The file a token for `path` goes to: `path` itself, or, when it is a
// symbolic link, the file it leads to (through links to links), so that the
// link stays and its target gets the token. A link whose target does not
// exist yet leads there. Fails with "following its links: <reason>".
base::Result<std::string> finalTarget(const std::string& path) {
  std::string at = path;
  // As many links as the kernel follows in one path (MAXSYMLINKS).
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat info;
    if (::lstat(at.c_str(), &info) != 0) {
      if (errno == ENOENT) return at;
      return base::ErrnoError("following its links", errno);
    }
    if (!S_ISLNK(info.st_mode)) return at;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0) return base::ErrnoError("following its links", errno);
    if (static_cast<size_t>(n) == target.size()) {
      return base::ErrnoError("following its links", ENAMETOOLONG);
    }
    target.resize(static_cast<size_t>(n));
    // A relative target is relative to the link's own folder.
    if (!target.starts_with('/')) {
      const std::string folder = folderOf(at);
      target = (folder == "/" ? "" : folder) + "/" + target;
    }
    at = std::move(target);
  }
  return base::ErrnoError("following its links", ELOOP);
}

base::Status replace(const std::string& path, std::string_view token) {
  const std::string folder = folderOf(path);
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = (folder == "/" ? "" : folder) + "/." + name + ".XXXXXX";
  base::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoError("creating a temporary file", errno);

  if (base::Status st = fill(std::move(fd), token); !st.ok()) {
    ::unlink(temp.c_str());
    return st.Wrap("the temporary file");
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return base::ErrnoError("renaming the temporary file over it", err);
  }
  // The rename is durable once the folder's entry is.
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return base::ErrnoError("opening its folder", errno);
  if (::fsync(dir.get()) != 0) return base::ErrnoError("syncing its folder", errno);
  return base::Status::OK();
}

}  // namespace

base::Status StoreRefreshToken(const std::string& path, std::string_view token) {
  const std::string context =
      fmt::format("could not replace the refresh token file {}", base::quoted(path));
  if (token.empty() || token.find_first_of(std::string_view("\r\n\0", 3)) != token.npos) {
    return base::Status::Error(context + ": the token cannot be kept in a file");
  }
  base::Result<std::string> target = finalTarget(path);
  if (!target.ok()) return target.error().Wrap(context);
  base::Status st = replace(*target, token);
  if (st.ok()) return st;
  if (*target == path) return st.Wrap(context);
  return st.Wrap(fmt::format("{} (a link to {})", context, base::quoted(*target)));
}

}  // namespace larkpost::oauth2
