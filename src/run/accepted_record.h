// acceptedRecord: which files of a source folder the server accepted and
// whose handling (delete, rename, move) is not known to be done, kept in the
// job's state directory so that a file is mailed once, however often its
// handling fails or the process is killed after the server's 250.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/status.h"
#include "base/unique_fd.h"

namespace larkpost::run {

/// One accepted file: its entry in the source folder as it was when it was
/// sent (not followed: a link is recorded as the link).
struct acceptedFile {
  std::string name;
  struct stat seen {};      // st_dev, st_ino, st_mode, st_size, st_mtim and st_ctim are kept
  std::string message_id;   // the left part of its message's Message-ID
  int64_t accepted_at = 0;  // seconds since the epoch
};

/// Where the record lives: `configured` (files.state_directory) when set;
/// else $STATE_DIRECTORY (the first of its colon-separated folders, as
/// systemd's StateDirectory= sets it); else $XDG_STATE_HOME/larkpost; else
/// $HOME/.local/state/larkpost. `getenv` reads the environment. Empty when
/// none can be told (no HOME either).
std::string stateDirectory(const std::string& configured,
                           const std::function<const char*(const char*)>& getenv);

/// The record of one source folder, in a state directory. The file is named
/// after the folder's device and inode ("accepted-<dev>-<ino>"), so the jobs
/// of two folders never share one. The run's lock on the source folder keeps
/// two runs from using one record at once.
class acceptedRecord {
 public:
  /// Creates `state_dir` when missing (mode 0700, with missing parents) and
  /// opens it. Fails with the reason alone ("Permission denied", "Not a
  /// directory"); the caller names the folder and the setting.
  static base::Result<acceptedRecord> Open(const std::string& state_dir,
                                           const struct stat& source_folder);

  /// The path of the record file, for messages.
  const std::string& path() const { return path_; }

  /// Every entry of the record; none when there is no record yet. Lines that
  /// cannot be read (a record cut short by a crash) are skipped. What is read
  /// is also kept, for Refresh.
  base::Result<std::vector<acceptedFile>> Read();

  /// Adds `files` at the end and makes them durable (fsync of the file, and
  /// of the folder when the file was created), before the caller goes on.
  base::Status Append(std::span<const acceptedFile> files);

  /// Replaces the whole record by `files` atomically: a new file beside it,
  /// synced, renamed over it, the folder synced. With no files the record is
  /// removed.
  base::Status Replace(std::span<const acceptedFile> files);

  /// After a handling: drops the kept entries whose file is no longer in the
  /// folder open as `folder_fd` as it was (handled, gone, or another file),
  /// takes the state of the others as it now is (taking a file out and
  /// putting it back moves its change time), and replaces the record with
  /// them when anything changed.
  base::Status Refresh(int folder_fd);

 private:
  acceptedRecord(base::UniqueFd dir, std::string name, std::string path)
      : dir_(std::move(dir)), name_(std::move(name)), path_(std::move(path)) {}

  base::UniqueFd dir_;
  std::string name_;  // in dir_
  std::string path_;  // shown in messages
  std::vector<acceptedFile> kept_;  // what the file holds, as last read or written
};

/// One record line for `file` (without its line end), and back. The name is
/// written with every byte outside printable ASCII, and '%' and ' ', as %XX.
std::string formatAcceptedLine(const acceptedFile& file);
bool parseAcceptedLine(std::string_view line, acceptedFile* file);

}  // namespace larkpost::run
