// The record of accepted files: checksummed text lines, appended and synced
// before each step that a kill could leave half done, read as a stream, and
// rewritten only to drop what no longer matters.
#include "run/accepted_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/quoted.h"
#include "run/file_ops.h"
#include "run/private_names.h"

namespace larkpost::run {
namespace {

constexpr std::string_view kVersion1 = "v1";
constexpr std::string_view kVersion2 = "v2";
// No line of ours comes near it: a name is at most 255 bytes and a path 4096,
// each at most three times as long escaped.
constexpr size_t kMaxLine = 64 * 1024;

base::Status errnoStatus(int err) { return base::ErrnoError("", err); }

// A folder that cannot be synced (EINVAL) gives no better guarantee to ask
// for.
base::Status syncFolder(int dir) {
  if (::fsync(dir) != 0 && errno != EINVAL) return errnoStatus(errno);
  return base::Status::OK();
}

// FNV-1a, 32 bits, as 8 hex digits: enough to tell a line cut short or
// garbled from a whole one.
std::string checksum(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return fmt::format("{:08x}", hash);
}

bool needsEscape(unsigned char c) { return c <= ' ' || c >= 0x7f || c == '%'; }

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (needsEscape(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool unescape(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= text.size()) return false;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (ec != std::errc() || end != text.data() + i + 3) return false;
    out->push_back(static_cast<char>(value));
    i += 2;
  }
  return !out->empty();
}

template <typename T>
bool parseNumber(std::string_view word, T* value, int base = 10) {
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value, base);
  return !word.empty() && ec == std::errc() && end == word.data() + word.size();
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

std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  for (size_t start = 0; start <= line.size();) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// The fields of an accepted file from `dev` on: dev ino mode size mtime ctime
// accepted_at message_id name.
bool parseAcceptedFields(std::span<const std::string_view> w, recordEntry* entry) {
  if (w.size() != 9) return false;
  uint64_t dev = 0, ino = 0;
  unsigned mode = 0;
  int64_t size = 0;
  if (!parseNumber(w[0], &dev) || !parseNumber(w[1], &ino) || !parseNumber(w[2], &mode, 8) ||
      !parseNumber(w[3], &size) || !parseTime(w[4], &entry->seen.st_mtim) ||
      !parseTime(w[5], &entry->seen.st_ctim) || !parseNumber(w[6], &entry->accepted_at) ||
      !unescape(w[8], &entry->name)) {
    return false;
  }
  // An entry of the source folder itself: nothing a line says may reach
  // another folder.
  if (entry->name.find('/') != std::string::npos || entry->name == "." || entry->name == "..") {
    return false;
  }
  entry->kind = recordEntry::Kind::kAccepted;
  entry->seen.st_dev = static_cast<dev_t>(dev);
  entry->seen.st_ino = static_cast<ino_t>(ino);
  entry->seen.st_mode = static_cast<mode_t>(mode);
  entry->seen.st_size = static_cast<off_t>(size);
  entry->message_id = w[7] == "-" ? "" : std::string(w[7]);
  return true;
}

bool isToken(std::string_view word) {
  return word.size() == 16 &&
         word.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Opens the record at `name` in `dir` without following a link, and checks
// that it can be trusted. An invalid descriptor when there is none.
base::Result<base::UniqueFd> openTrusted(int dir, const std::string& name,
                                         const std::string& path) {
  base::UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const std::string prefix = fmt::format("Could not use the record of accepted files {}",
                                         base::quoted(path));
  if (!fd.valid()) {
    if (errno == ENOENT) return base::UniqueFd();
    if (errno == ELOOP) {
      return base::Status::Error(fmt::format(
          "{}: it is a symbolic link; expected a regular file (remove the link)", prefix));
    }
    return errnoStatus(errno).Wrap(prefix);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errnoStatus(errno).Wrap(prefix);
  if (!S_ISREG(st.st_mode)) {
    return base::Status::Error(fmt::format("{}: it is not a regular file", prefix));
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return base::Status::Error(fmt::format(
        "{}: it is owned by uid {} with mode {:04o}; expected the owner uid {} (the user "
        "running the job) and no write permission for group or others",
        prefix, st.st_uid, st.st_mode & 07777, ::geteuid()));
  }
  return fd;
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

std::string formatRecordLine(const recordEntry& entry) {
  std::string text;
  if (entry.kind == recordEntry::Kind::kCopy) {
    text = fmt::format("{} C {} {} {}", kVersion2, entry.token, escape(entry.folder),
                       escape(entry.target));
  } else {
    const struct stat& st = entry.seen;
    text = fmt::format("{} A {} {} {} {:o} {} {}.{:09d} {}.{:09d} {} {} {}", kVersion2, entry.token,
                       static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                       static_cast<unsigned>(st.st_mode), static_cast<int64_t>(st.st_size),
                       static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                       static_cast<int64_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec,
                       entry.accepted_at, entry.message_id.empty() ? "-" : entry.message_id,
                       escape(entry.name));
  }
  return text + " " + checksum(text);
}

bool parseRecordLine(std::string_view line, recordEntry* entry) {
  std::vector<std::string_view> words = splitWords(line);
  recordEntry parsed;
  if (words[0] == kVersion1) {
    // The first format: an accepted file, no token, no checksum.
    if (!parseAcceptedFields(std::span(words).subspan(1), &parsed)) return false;
    parsed.token = tokenOfText(line);
    *entry = std::move(parsed);
    return true;
  }
  if (words[0] != kVersion2 || words.size() < 4) return false;
  const size_t body = line.size() - words.back().size() - 1;
  if (words.back() != checksum(line.substr(0, body)) || !isToken(words[2])) return false;
  parsed.token = std::string(words[2]);
  std::span<const std::string_view> fields = std::span(words).subspan(3, words.size() - 4);
  if (words[1] == "A") {
    if (!parseAcceptedFields(fields, &parsed)) return false;
  } else if (words[1] == "C") {
    if (fields.size() != 2 || !unescape(fields[0], &parsed.folder) ||
        !unescape(fields[1], &parsed.target) || !parsed.folder.starts_with('/')) {
      return false;
    }
    parsed.kind = recordEntry::Kind::kCopy;
  } else {
    return false;
  }
  *entry = std::move(parsed);
  return true;
}

base::Result<acceptedRecord> acceptedRecord::Open(const std::string& state_dir,
                                                  const struct stat& source_folder,
                                                  recordWrite write) {
  return open(state_dir, source_folder, write, true);
}

base::Result<acceptedRecord> acceptedRecord::OpenToRead(const std::string& state_dir,
                                                        const struct stat& source_folder) {
  return open(state_dir, source_folder, ::pwrite, false);
}

base::Result<acceptedRecord> acceptedRecord::open(const std::string& state_dir,
                                                  const struct stat& source_folder,
                                                  recordWrite write, bool create) {
  const std::string prefix = fmt::format(
      "Could not use the state directory {} for the record of accepted files",
      base::quoted(state_dir));
  auto unusable = [&prefix](const base::Status& cause) {
    return base::Status::Error(fmt::format(
        "{}: {} (set files.state_directory to a folder this user may write)", prefix,
        cause.message()));
  };
  if (state_dir.empty()) return unusable(base::Status::Error("no folder could be told"));
  // Only the job's own user may read what it sent and when.
  if (create) {
    if (base::Status made = makeFolders(state_dir, 0700); !made.ok()) return unusable(made);
  }
  std::string name = fmt::format("accepted-{}-{}", static_cast<uint64_t>(source_folder.st_dev),
                                 static_cast<uint64_t>(source_folder.st_ino));
  std::string path = state_dir + (state_dir.ends_with('/') ? "" : "/") + name;
  // The folder may be a link (systemd's DynamicUser= makes one); what counts
  // is the folder it leads to, which every later step uses through `dir`.
  base::UniqueFd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    // What a run would create holds nothing yet.
    if (!create && errno == ENOENT) {
      return acceptedRecord(base::UniqueFd(), base::UniqueFd(), std::move(name), std::move(path),
                            write);
    }
    return unusable(errnoStatus(errno));
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return unusable(errnoStatus(errno));
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return base::Status::Error(fmt::format(
        "{}: it is owned by uid {} with mode {:04o}; expected the owner uid {} (the user "
        "running the job) and no write permission for group or others",
        prefix, st.st_uid, st.st_mode & 07777, ::geteuid()));
  }
  // Reading, writing and creating in it is what the record needs.
  if (::faccessat(dir.get(), ".", R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
    return unusable(errnoStatus(errno));
  }
  base::Result<base::UniqueFd> file = openTrusted(dir.get(), name, path);
  if (!file.ok()) return file.error();
  return acceptedRecord(std::move(dir), std::move(*file), std::move(name), std::move(path), write);
}

base::Status acceptedRecord::Scan(const lineVisitor& visit) {
  if (!file_.valid()) return base::Status::OK();
  std::string line;
  bool too_long = false;
  size_t number = 0;
  auto finish = [&] {
    ++number;
    recordEntry entry;
    const bool read = !too_long && parseRecordLine(line, &entry);
    visit(number, read ? &entry : nullptr);
    line.clear();
    too_long = false;
  };
  char buf[64 * 1024];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(file_.get(), buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoStatus(errno);
    }
    if (n == 0) break;
    at += n;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, lf);
      if (line.size() + piece.size() > kMaxLine) {
        too_long = true;
      } else {
        line.append(piece);
      }
      if (lf == std::string_view::npos) break;
      finish();
      chunk.remove_prefix(lf + 1);
    }
  }
  // A last line without its line end was cut short while it was written.
  if (!line.empty() || too_long) finish();
  return base::Status::OK();
}

base::Status acceptedRecord::writeAll(int fd, std::string_view text, off_t at) {
  while (!text.empty()) {
    ssize_t n = write_(fd, text.data(), text.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoStatus(errno);
    }
    // Nothing taken: the device is full (pwrite only says so when asked
    // again, and a short write is a failure all the same).
    if (n == 0) return errnoStatus(ENOSPC);
    text.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return base::Status::OK();
}

base::Status acceptedRecord::openForAppend(bool& created) {
  created = false;
  if (file_.valid()) return base::Status::OK();
  file_.reset(::openat(dir_.get(), name_.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file_.valid()) return errnoStatus(errno);
  created = true;
  return base::Status::OK();
}

base::Status acceptedRecord::Append(std::span<const recordEntry> entries) {
  return Append(entries.size(), [entries](size_t i, recordEntry& entry) {
    entry = entries[i];
    return true;
  });
}

base::Status acceptedRecord::Append(size_t count, const lineSource& line) {
  // The first line to write; none creates nothing.
  size_t i = 0;
  recordEntry entry;
  while (i < count && !line(i, entry)) {
    ++i;
    entry = recordEntry{};
  }
  if (i == count) return base::Status::OK();
  bool created = false;
  if (base::Status st = openForAppend(created); !st.ok()) return st;
  struct stat st;
  if (::fstat(file_.get(), &st) != 0) return errnoStatus(errno);
  const off_t before = st.st_size;
  std::string text;
  // A line cut short by a crash gets its line end, so that it stays one
  // unreadable line and the lines below are read whole.
  if (before > 0) {
    char last = '\n';
    if (::pread(file_.get(), &last, 1, before - 1) != 1) return errnoStatus(errno);
    if (last != '\n') text += '\n';
  }
  constexpr size_t kPiece = 64 * 1024;
  off_t at = before;
  base::Status written = base::Status::OK();
  auto flush = [&] {
    if (text.empty() || !written.ok()) return;
    written = writeAll(file_.get(), text, at);
    at += static_cast<off_t>(text.size());
    text.clear();
  };
  for (bool have = true; written.ok();) {
    if (have) {
      text += formatRecordLine(entry);
      text += '\n';
      if (text.size() >= kPiece) flush();
    }
    if (++i >= count) break;
    entry = recordEntry{};
    have = line(i, entry);
  }
  flush();
  if (written.ok() && ::fsync(file_.get()) != 0) written = errnoStatus(errno);
  if (!written.ok()) {
    // What the file held before stays, whole; what is half written goes, so
    // that the next append is not glued to it.
    if (::ftruncate(file_.get(), before) == 0) (void)::fsync(file_.get());
    return written;
  }
  if (created) return syncFolder(dir_.get());
  return base::Status::OK();
}

base::Status acceptedRecord::Compact(const std::function<bool(const recordEntry&)>& keep) {
  if (!file_.valid()) return base::Status::OK();
  const std::string temp = fmt::format(".{}.new", name_);
  base::UniqueFd out(::openat(dir_.get(), temp.c_str(),
                              O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return errnoStatus(errno);
  bool changed = false;
  size_t kept = 0;
  off_t at = 0;
  std::string pending;
  base::Status failure;
  auto flush = [&] {
    if (failure.ok() && !pending.empty()) failure = writeAll(out.get(), pending, at);
    at += static_cast<off_t>(pending.size());
    pending.clear();
  };
  base::Status scanned = Scan([&](size_t, const recordEntry* entry) {
    if (entry == nullptr || !keep(*entry)) {
      changed = true;
      return;
    }
    ++kept;
    pending += formatRecordLine(*entry) + "\n";
    if (pending.size() >= 64 * 1024) flush();
  });
  flush();
  if (scanned.ok()) scanned = failure;
  if (!scanned.ok() || !changed) {
    (void)::unlinkat(dir_.get(), temp.c_str(), 0);
    return scanned;
  }
  if (kept == 0) {
    (void)::unlinkat(dir_.get(), temp.c_str(), 0);
    if (::unlinkat(dir_.get(), name_.c_str(), 0) != 0 && errno != ENOENT) {
      return errnoStatus(errno);
    }
    file_.reset();
    return syncFolder(dir_.get());
  }
  base::Status st;
  if (::fsync(out.get()) != 0) st = errnoStatus(errno);
  if (st.ok() && ::renameat(dir_.get(), temp.c_str(), dir_.get(), name_.c_str()) != 0) {
    st = errnoStatus(errno);
  }
  if (!st.ok()) {
    (void)::unlinkat(dir_.get(), temp.c_str(), 0);
    return st;
  }
  file_ = std::move(out);
  return syncFolder(dir_.get());
}

}  // namespace larkpost::run
