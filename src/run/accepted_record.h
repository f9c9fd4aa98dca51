// acceptedRecord: which files of a source folder the server accepted and
// whose handling (delete, rename, move) is not known to be done, kept in the
// job's state directory so that a file is mailed once, however often its
// handling fails or the process is killed after the server's 250.
//
// The record is a text file of lines, appended and read as a stream (memory
// does not grow with its length), and rewritten whole only to drop lines
// that no longer matter. Two kinds of line:
//   accepted: a file the server accepted, as it was when it was sent, with a
//             token. Written and synced before the file is taken out under
//             its private name (private_names.h), so a run killed in the
//             middle of the handling leaves a name the next run can tell.
//   copy:     where the temporary copy of a move across file systems goes,
//             written and synced before the copy starts, so the next run
//             can remove a partial copy a killed run left in a destination.
// Each line ends with a checksum: a line cut short or garbled never reads as
// another valid line.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/status.h"
#include "base/unique_fd.h"

namespace larkpost::run {

/// One line of the record.
struct recordEntry {
  enum class Kind { kAccepted, kCopy };
  Kind kind = Kind::kAccepted;
  std::string token;  // 16 hex digits: ties the file to its private names
  // kAccepted: the entry of the source folder as it was when it was sent
  // (not followed: a link is recorded as the link).
  std::string name;
  struct stat seen {};      // st_dev, st_ino, st_mode, st_size, st_mtim and st_ctim are kept
  std::string message_id;   // the left part of its message's Message-ID
  int64_t accepted_at = 0;  // seconds since the epoch
  // kCopy: the temporary copyName(token) goes beside `target`, in `folder`.
  std::string folder;  // absolute path of the folder moved into
  std::string target;  // the final name, relative to `folder`
};

/// Where the record lives: `configured` (files.state_directory) when set;
/// else $STATE_DIRECTORY (the first of its colon-separated folders, as
/// systemd's StateDirectory= sets it); else $XDG_STATE_HOME/larkpost; else
/// $HOME/.local/state/larkpost. `getenv` reads the environment. Empty when
/// none can be told (no HOME either).
std::string stateDirectory(const std::string& configured,
                           const std::function<const char*(const char*)>& getenv);

/// How the record writes; pwrite(2) in production, a failing one in tests.
using recordWrite = ssize_t (*)(int fd, const void* buf, size_t count, off_t offset);

/// The record of one source folder, in a state directory. The file is named
/// after the folder's device and inode ("accepted-<dev>-<ino>"), so the jobs
/// of two folders never share one. The run's lock on the source folder keeps
/// two runs from using one record at once. Move-only.
class acceptedRecord {
 public:
  /// Creates `state_dir` when missing (mode 0700, with missing parents) and
  /// opens it, then the record file when there is one, without following a
  /// link. Both must be owned by the user running the job and writable by
  /// nobody else (group and others), as ssh's StrictModes asks of a home
  /// folder: whoever can write the record decides which files are deleted
  /// unsent. On failure the text is the whole error line, naming the path,
  /// and for a folder or record that cannot be trusted the owner and mode
  /// found and what is expected.
  static base::Result<acceptedRecord> Open(const std::string& state_dir,
                                           const struct stat& source_folder,
                                           recordWrite write = ::pwrite);
  /// Open for a dry run, which changes nothing: a missing state directory
  /// is not created but read as an empty record. The same checks, and the
  /// same failures, otherwise. Such a record is only scanned.
  static base::Result<acceptedRecord> OpenToRead(const std::string& state_dir,
                                                 const struct stat& source_folder);

  /// The path of the record file, for messages.
  const std::string& path() const { return path_; }

  /// Calls `visit` for each line in order with its number (from 1) and what
  /// it says; with null for a line that cannot be read (cut short, garbled,
  /// of an unknown format), which must then be passed over. Nothing when
  /// there is no record. Fails with the reason of a failed read.
  using lineVisitor = std::function<void(size_t number, const recordEntry* entry)>;
  base::Status Scan(const lineVisitor& visit);

  /// Adds `entries` at the end and makes them durable (fsync of the file, and
  /// of the folder when the file was created) before returning. A record
  /// whose last line lacks its line end gets one first. When a write fails
  /// (no space, an I/O error, a short write) or the sync does, the file is
  /// cut back to what it held before, so the next append starts on a line of
  /// its own; the failure says why ("No space left on device").
  base::Status Append(std::span<const recordEntry> entries);
  /// The same for the lines `line(i, entry)` fills in, for i from 0 to
  /// count - 1, leaving out those for which it is false. The text goes out
  /// in pieces of about 64 KiB, so the lines of a message of many files are
  /// never held at once; a failure cuts every piece back.
  using lineSource = std::function<bool(size_t i, recordEntry& entry)>;
  base::Status Append(size_t count, const lineSource& line);

  /// Rewrites the record with the readable lines for which `keep` is true,
  /// in order: a new file beside it, synced, renamed over it, the folder
  /// synced. Lines that cannot be read are dropped. With no line kept the
  /// record is removed; with nothing to drop nothing is written.
  base::Status Compact(const std::function<bool(const recordEntry&)>& keep);

 private:
  acceptedRecord(base::UniqueFd dir, base::UniqueFd file, std::string name, std::string path,
                 recordWrite write)
      : dir_(std::move(dir)),
        file_(std::move(file)),
        name_(std::move(name)),
        path_(std::move(path)),
        write_(write) {}

  static base::Result<acceptedRecord> open(const std::string& state_dir,
                                           const struct stat& source_folder, recordWrite write,
                                           bool create);
  base::Status writeAll(int fd, std::string_view text, off_t at);
  // Opens the record file for appending, creating it (mode 0600) when
  // missing; `created` tells which.
  base::Status openForAppend(bool& created);

  base::UniqueFd dir_;
  base::UniqueFd file_;  // the record file; invalid while there is none
  std::string name_;     // in dir_
  std::string path_;     // shown in messages
  recordWrite write_;
};

/// One record line for `entry` (without its line end), and back. Names and
/// paths are written with every byte outside printable ASCII, and '%' and
/// ' ', as %XX. parseRecordLine also reads the lines of the record's first
/// format (accepted files without a token; the token is then tokenOfText of
/// the line), and is false for anything else, a line cut short included.
std::string formatRecordLine(const recordEntry& entry);
bool parseRecordLine(std::string_view line, recordEntry* entry);

}  // namespace larkpost::run
