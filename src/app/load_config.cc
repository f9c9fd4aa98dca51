#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/config_decoder.h"
#include "base/result.h"
#include "base/status.h"
#include "base/unique_fd.h"

namespace larkpost::app {
namespace {

struct FileCloser {
  // Nothing was written, so a failed close loses nothing.
  void operator()(std::FILE* file) const { (void)std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` for reading. Only a regular file is accepted: a folder, a
// named pipe or a device could block the open or the reads, or never end.
// O_NONBLOCK keeps the open itself from waiting for a pipe's writer; it has
// no effect on the reads of a regular file.
base::Result<FilePtr> OpenConfigFile(const std::string& path) {
  const std::string context = fmt::format("open {}", path);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoError(context, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoError(context, errno);
  if (S_ISDIR(st.st_mode)) return base::ErrnoError(context, EISDIR);
  if (!S_ISREG(st.st_mode)) return base::Status::Error(context + ": not a regular file");
  FilePtr file(::fdopen(fd.get(), "r"));
  if (!file) return base::ErrnoError(context, errno);
  (void)fd.release();  // the FILE owns it now
  return file;
}

}  // namespace

base::Status appState::initConfig() {
  base::Result<FilePtr> file = OpenConfigFile(flags.configPath);
  if (!file.ok()) return file.error().Wrap("Could not open configuration file for reading");
  if (base::Status st = DecodeConfig(file->get(), &config); !st.ok()) {
    return st.Wrap("Could not decode configuration");
  }
  if (auto filter = config.getFilesSourceRegex(); !filter.ok()) {
    return filter.error().Wrap("Could not parse source filter regex");
  }
  return base::Status::OK();
}

void appState::initSMTPClient() { smtp = smtp::NewClient(&config.SMTP, log.get()); }

}  // namespace larkpost::app
