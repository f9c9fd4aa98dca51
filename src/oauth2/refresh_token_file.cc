// Writing a rotated refresh token back: temporary file, fsync, rename.

#include "oauth2/refresh_token_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/quoted.h"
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
  base::Status st = replace(path, token);
  return st.ok() ? st : st.Wrap(context);
}

}  // namespace larkpost::oauth2
