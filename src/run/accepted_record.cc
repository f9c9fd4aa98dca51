// The record of accepted files: one text line per file, appended and synced
// right after the server's 250, rewritten whole when entries are dropped.
#include "run/accepted_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "run/file_ops.h"
#include "run/source_file.h"

namespace larkpost::run {
namespace {

// The first word of every line: a later format can tell its own lines apart.
constexpr std::string_view kVersion = "v1";

base::Status errnoStatus(int err) { return base::ErrnoError("", err); }

base::Status writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoStatus(errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return base::Status::OK();
}

// A folder that cannot be synced (EINVAL) gives no better guarantee to ask
// for.
base::Status syncFolder(int dir) {
  if (::fsync(dir) != 0 && errno != EINVAL) return errnoStatus(errno);
  return base::Status::OK();
}

bool needsEscape(unsigned char c) { return c <= ' ' || c >= 0x7f || c == '%'; }

std::string escapeName(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (needsEscape(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool unescapeName(std::string_view text, std::string* name) {
  name->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      name->push_back(text[i]);
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= text.size()) return false;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (ec != std::errc() || end != text.data() + i + 3) return false;
    name->push_back(static_cast<char>(value));
    i += 2;
  }
  return !name->empty();
}

template <typename T>
bool parseNumber(std::string_view word, T* value) {
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value);
  return ec == std::errc() && end == word.data() + word.size();
}

// "<seconds>.<nanoseconds>"
bool parseTime(std::string_view word, struct timespec* t) {
  const size_t dot = word.find('.');
  if (dot == std::string_view::npos) return false;
  int64_t sec = 0;
  int64_t nsec = 0;
  if (!parseNumber(word.substr(0, dot), &sec) || !parseNumber(word.substr(dot + 1), &nsec)) {
    return false;
  }
  t->tv_sec = static_cast<time_t>(sec);
  t->tv_nsec = static_cast<long>(nsec);
  return nsec >= 0 && nsec < 1000000000;
}

std::string recordText(std::span<const acceptedFile> files) {
  std::string text;
  for (const acceptedFile& file : files) text += formatAcceptedLine(file) + "\n";
  return text;
}

}  // namespace

std::string stateDirectory(const std::string& configured,
                           const std::function<const char*(const char*)>& getenv) {
  if (!configured.empty()) return configured;
  if (const char* dirs = getenv("STATE_DIRECTORY"); dirs != nullptr && *dirs != '\0') {
    std::string_view first(dirs);
    return std::string(first.substr(0, first.find(':')));
  }
  if (const char* xdg = getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
    return std::string(xdg) + "/larkpost";
  }
  if (const char* home = getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home) + "/.local/state/larkpost";
  }
  return "";
}

std::string formatAcceptedLine(const acceptedFile& file) {
  const struct stat& st = file.seen;
  return fmt::format("{} {} {} {:o} {} {}.{:09d} {}.{:09d} {} {} {}", kVersion,
                     static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<unsigned>(st.st_mode), static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                     static_cast<int64_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec,
                     file.accepted_at, file.message_id.empty() ? "-" : file.message_id,
                     escapeName(file.name));
}

bool parseAcceptedLine(std::string_view line, acceptedFile* file) {
  std::vector<std::string_view> words;
  for (size_t start = 0; start <= line.size();) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  if (words.size() != 10 || words[0] != kVersion) return false;
  uint64_t dev = 0, ino = 0;
  unsigned mode = 0;
  int64_t size = 0;
  acceptedFile parsed;
  if (!parseNumber(words[1], &dev) || !parseNumber(words[2], &ino) || !parseNumber(words[4], &size) ||
      !parseTime(words[5], &parsed.seen.st_mtim) || !parseTime(words[6], &parsed.seen.st_ctim) ||
      !parseNumber(words[7], &parsed.accepted_at) || !unescapeName(words[9], &parsed.name)) {
    return false;
  }
  auto [end, ec] = std::from_chars(words[3].data(), words[3].data() + words[3].size(), mode, 8);
  if (ec != std::errc() || end != words[3].data() + words[3].size()) return false;
  parsed.seen.st_dev = static_cast<dev_t>(dev);
  parsed.seen.st_ino = static_cast<ino_t>(ino);
  parsed.seen.st_mode = static_cast<mode_t>(mode);
  parsed.seen.st_size = static_cast<off_t>(size);
  parsed.message_id = words[8] == "-" ? "" : std::string(words[8]);
  *file = std::move(parsed);
  return true;
}

base::Result<acceptedRecord> acceptedRecord::Open(const std::string& state_dir,
                                                  const struct stat& source_folder) {
  if (state_dir.empty()) return base::Status::Error("no folder could be told");
  // Only the job's own user may read what it sent and when.
  if (base::Status made = makeFolders(state_dir, 0700); !made.ok()) return made;
  base::UniqueFd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errnoStatus(errno);
  // Reading, writing and creating in it is what the record needs.
  if (::faccessat(dir.get(), ".", R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
    return errnoStatus(errno);
  }
  std::string name = fmt::format("accepted-{}-{}", static_cast<uint64_t>(source_folder.st_dev),
                                 static_cast<uint64_t>(source_folder.st_ino));
  std::string path = state_dir + (state_dir.ends_with('/') ? "" : "/") + name;
  return acceptedRecord(std::move(dir), std::move(name), std::move(path));
}

base::Result<std::vector<acceptedFile>> acceptedRecord::Read() {
  std::vector<acceptedFile> files;
  base::UniqueFd fd(::openat(dir_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return files;
    return errnoStatus(errno);
  }
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoStatus(errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // A line without its line end was cut short by a crash while it was
  // written; its message was not yet known to be safe, so it is dropped.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    acceptedFile file;
    if (parseAcceptedLine(std::string_view(text).substr(start, end - start), &file)) {
      files.push_back(std::move(file));
    }
  }
  kept_ = files;
  return files;
}

base::Status acceptedRecord::Append(std::span<const acceptedFile> files) {
  if (files.empty()) return base::Status::OK();
  struct stat st;
  const bool existed = ::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  base::UniqueFd fd(::openat(dir_.get(), name_.c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errnoStatus(errno);
  if (base::Status st_write = writeAll(fd.get(), recordText(files)); !st_write.ok()) {
    return st_write;
  }
  if (::fsync(fd.get()) != 0) return errnoStatus(errno);
  kept_.insert(kept_.end(), files.begin(), files.end());
  if (!existed) return syncFolder(dir_.get());
  return base::Status::OK();
}

base::Status acceptedRecord::Replace(std::span<const acceptedFile> files) {
  kept_.assign(files.begin(), files.end());
  if (files.empty()) {
    if (::unlinkat(dir_.get(), name_.c_str(), 0) != 0 && errno != ENOENT) {
      return errnoStatus(errno);
    }
    return syncFolder(dir_.get());
  }
  const std::string temp = fmt::format(".{}.{}.new", name_, ::getpid());
  base::UniqueFd fd(::openat(dir_.get(), temp.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errnoStatus(errno);
  base::Status st = writeAll(fd.get(), recordText(files));
  if (st.ok() && ::fsync(fd.get()) != 0) st = errnoStatus(errno);
  if (st.ok() && ::renameat(dir_.get(), temp.c_str(), dir_.get(), name_.c_str()) != 0) {
    st = errnoStatus(errno);
  }
  if (!st.ok()) {
    (void)::unlinkat(dir_.get(), temp.c_str(), 0);
    return st;
  }
  return syncFolder(dir_.get());
}

base::Status acceptedRecord::Refresh(int folder_fd) {
  std::vector<acceptedFile> left;
  bool changed = false;
  for (const acceptedFile& file : kept_) {
    struct stat now;
    if (::fstatat(folder_fd, file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFileContent(now, file.seen)) {
      changed = true;
      continue;
    }
    if (!sameFileState(now, file.seen)) changed = true;
    left.push_back(file);
    left.back().seen = now;
  }
  if (!changed) return base::Status::OK();
  return Replace(left);
}

}  // namespace larkpost::run
