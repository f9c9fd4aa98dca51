// Recovery: finishing what killed or stopped runs left under private names,
// and handling again what the server accepted before.
#include "run/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/quoted.h"
#include "base/stop_signal.h"
#include "base/unique_fd.h"
#include "run/file_ops.h"
#include "run/joined_path.h"
#include "run/private_names.h"
#include "run/source_file.h"

namespace larkpost::run {
namespace {

struct dirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// A file an earlier run took out under a private name.
struct leftover {
  std::string private_name;
  privateName parsed;
  struct stat now {};                 // the entry under the private name
  std::optional<recordEntry> line;    // its accepted line, when the record has one
  std::optional<recordEntry> copy;    // the copy line of its token, when there is one
};

// The entries of the folder whose names are reserved, described by the
// entry itself. Only names are read: no other entry is looked at.
std::vector<leftover> reservedEntries(int folder_fd) {
  std::vector<leftover> found;
  int fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return found;
  std::unique_ptr<DIR, dirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return found;
  }
  ::rewinddir(dir.get());
  while (const dirent* d = ::readdir(dir.get())) {
    if (!isReservedName(d->d_name)) continue;
    leftover entry{d->d_name, parsePrivateName(d->d_name)};
    if (::fstatat(folder_fd, d->d_name, &entry.now, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(entry.now.st_mode)) continue;
    // An older version's private names carry no token: one whose file the
    // record knows is found by what it is.
    const bool handling = entry.parsed.kind == privateName::Kind::kHandling ||
                          (entry.parsed.kind == privateName::Kind::kOther &&
                           entry.private_name.ends_with(".handling"));
    // A temporary copy goes with its record line; one without is another
    // job's, moving into this folder. The listing passes over both.
    if (!handling) continue;
    found.push_back(std::move(entry));
  }
  return found;
}

// Removes the partial copy a copy line names, if it is still there; with
// `preview`, only says so.
void removePartialCopy(const recordEntry& copy, log::Logger& log, bool preview) {
  const std::string temp = joinedPath(std::string(copy.target.substr(0, copy.target.rfind('/') + 1)),
                                      copyName(copy.token));
  const std::string shown = joinedPath(copy.folder, temp);
  base::UniqueFd folder(::open(copy.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno != ENOENT) {
      (void)log.Warningf("Could not remove the partial copy {}: {}", base::quoted(shown),
                         base::ErrnoError("", errno).message());
    }
    return;
  }
  if (preview) {
    struct stat st;
    if (::fstatat(folder.get(), temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      (void)log.Infof("Would remove the partial copy {} left by a run that was stopped",
                      base::quoted(shown));
    }
    return;
  }
  if (::unlinkat(folder.get(), temp.c_str(), 0) == 0) {
    (void)log.Infof("Removed the partial copy {} left by a run that was stopped",
                    base::quoted(shown));
  } else if (errno != ENOENT) {
    (void)log.Warningf("Could not remove the partial copy {}: {}", base::quoted(shown),
                       base::ErrnoError("", errno).message());
  }
}

// The file of a leftover that the server accepted: its copy had landed, or
// its handling is done now.
handlingOutcome finishAccepted(int folder_fd, leftover& left, fileHandler& handler,
                               const base::LocalTime& now, log::Logger& log) {
  const recordEntry& line = *left.line;
  if (left.copy) {
    // Killed after the copy took its final name and before the source was
    // removed: the move is done but for that.
    const std::string target = joinedPath(left.copy->folder, left.copy->target);
    if (isCopyOf(AT_FDCWD, target, folder_fd, left.private_name)) {
      if (::unlinkat(folder_fd, left.private_name.c_str(), 0) == 0) {
        (void)log.Infof("Finished moving source file {} to {}: a run that was stopped had "
                        "copied it; its source {} is removed",
                        base::quoted(line.name), base::quoted(target),
                        base::quoted(left.private_name));
        return handlingOutcome::kDone;
      }
    }
  }
  (void)log.Infof("Finishing the handling of source file {}, left as {} by a run that was "
                  "stopped; the server accepted it before (Message-ID {})",
                  base::quoted(line.name), base::quoted(left.private_name), line.message_id);
  sentEntry entry{line.name, true, left.now, line.token};
  return handler.Finish(entry, left.private_name, now);
}

// The file of a leftover that the server is not known to have accepted: back
// under its own name.
handlingOutcome putBackUnaccepted(int folder_fd, const leftover& left, log::Logger& log) {
  const std::string name = left.line ? left.line->name : left.parsed.name;
  if (name.empty()) {
    (void)log.Warningf("Kept {}, left by a run that was stopped: its own name cannot be told "
                       "(the record of accepted files has no line for it); rename it by hand",
                       base::quoted(left.private_name));
    return handlingOutcome::kFailed;
  }
  if (::renameat2(folder_fd, left.private_name.c_str(), folder_fd, name.c_str(),
                  RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err == EEXIST) {
      (void)log.Warningf("Source file {} is kept as {}: its name was taken meanwhile",
                         base::quoted(name), base::quoted(left.private_name));
    } else {
      (void)log.Warningf("Could not put back source file {}, kept as {}: {}", base::quoted(name),
                         base::quoted(left.private_name), base::ErrnoError("", err).message());
    }
    return handlingOutcome::kFailed;
  }
  (void)log.Infof("Put back source file {}, left as {} by a run that was stopped before it "
                  "was known to be accepted",
                  base::quoted(name), base::quoted(left.private_name));
  return handlingOutcome::kDone;
}

// What recovery would do with a leftover, told by a dry run.
void previewLeftover(const leftover& left, bool accepted, const handlingPreview& preview,
                     log::Logger& log) {
  if (accepted) {
    (void)log.Infof("Would finish the handling of source file {}, left as {} by a run that "
                    "was stopped; the server accepted it before (Message-ID {}): {}",
                    base::quoted(left.line->name), base::quoted(left.private_name),
                    left.line->message_id, preview(left.line->name));
    return;
  }
  const std::string name = left.line ? left.line->name : left.parsed.name;
  if (name.empty()) {
    (void)log.Warningf("Would keep {}, left by a run that was stopped: its own name cannot be "
                       "told (the record of accepted files has no line for it)",
                       base::quoted(left.private_name));
    return;
  }
  (void)log.Infof("Would put back source file {}, left as {} by a run that was stopped "
                  "before it was known to be accepted",
                  base::quoted(name), base::quoted(left.private_name));
}

}  // namespace

recovered recoverFolder(int folder_fd, acceptedRecord* record, fileHandler& handler,
                        const base::Clock& clock, log::Logger& log,
                        const handlingPreview& preview) {
  recovered result;
  std::vector<leftover> leftovers = reservedEntries(folder_fd);
  std::vector<sentEntry> pending;
  if (record != nullptr) {
    base::Status scanned = record->Scan([&](size_t number, const recordEntry* line) {
      if (line == nullptr) {
        // Nothing is done by a line that cannot be read: no file is deleted
        // or moved by it. Its file, if it had one, is mailed again unless
        // another line says the server accepted it.
        (void)log.Warningf("Could not read line {} of the record of accepted files {}; it is "
                           "passed over and dropped",
                           number, base::quoted(record->path()));
        return;
      }
      if (line->kind == recordEntry::Kind::kCopy) {
        removePartialCopy(*line, log, static_cast<bool>(preview));
        for (leftover& left : leftovers) {
          if (left.parsed.token == line->token) left.copy = *line;
        }
        return;
      }
      for (leftover& left : leftovers) {
        const bool mine = left.parsed.kind == privateName::Kind::kOther
                              ? !left.line && sameFileContent(left.now, line->seen)
                              : left.parsed.token == line->token;
        if (mine) {
          left.line = *line;
          return;
        }
      }
      struct stat st;
      if (result.accepted.contains(line->name) ||
          ::fstatat(folder_fd, line->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !sameFileContent(st, line->seen)) {
        return;
      }
      result.accepted.insert(line->name);
      if (preview) {
        (void)log.Infof("Would handle source file {} again without mailing it: the server "
                        "accepted it before (Message-ID {}); then {}",
                        base::quoted(line->name), line->message_id, preview(line->name));
        return;
      }
      (void)log.Debugf("main.app.run: Source file {} was accepted before (Message-ID {}); "
                       "handling it again",
                       base::quoted(line->name), line->message_id);
      // Checked just now: what the handling compares with is the file as it
      // is (taking it out and back before moved its change time).
      pending.push_back({line->name, true, st, line->token});
    });
    if (!scanned.ok()) {
      (void)log.Warningf("Could not read the record of accepted files {}: {}",
                         base::quoted(record->path()), scanned.message());
    }
  }

  std::optional<base::LocalTime> read_once;
  auto local = [&]() -> const base::LocalTime& {
    if (!read_once) read_once = base::ToLocal(clock());
    return *read_once;
  };
  for (leftover& left : leftovers) {
    if (base::StopSignal() != 0) {
      result.tally.add(handlingOutcome::kStopped);
      continue;
    }
    const bool accepted = left.line && sameFileContent(left.now, left.line->seen);
    if (preview) {
      previewLeftover(left, accepted, preview, log);
      if (accepted) result.accepted.insert(left.line->name);
      continue;
    }
    if (accepted) {
      result.accepted.insert(left.line->name);
      result.tally.add(finishAccepted(folder_fd, left, handler, local(), log));
    } else {
      result.tally.add(putBackUnaccepted(folder_fd, left, log));
    }
  }
  if (preview) return result;
  if (!pending.empty()) result.tally.add(handler.Handle(pending, local()));
  if (record != nullptr) compactRecord(*record, folder_fd, log);
  return result;
}

void compactRecord(acceptedRecord& record, int folder_fd, log::Logger& log) {
  base::Status st = record.Compact([folder_fd](const recordEntry& line) {
    struct stat now;
    if (line.kind == recordEntry::Kind::kCopy) {
      // Kept while its temporary is there: the next run tries again.
      const std::string temp = joinedPath(
          line.folder, std::string(line.target.substr(0, line.target.rfind('/') + 1)) +
                           copyName(line.token));
      return ::lstat(temp.c_str(), &now) == 0;
    }
    if (::fstatat(folder_fd, handlingName(line.token, line.name).c_str(), &now,
                  AT_SYMLINK_NOFOLLOW) == 0) {
      return true;
    }
    return ::fstatat(folder_fd, line.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           sameFileContent(now, line.seen);
  });
  if (!st.ok()) {
    (void)log.Warningf("Could not rewrite the record of accepted files {}: {}",
                       base::quoted(record.path()), st.message());
  }
}

}  // namespace larkpost::run
