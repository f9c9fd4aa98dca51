// sourceFile: one matched file of the source folder, open for the mail
// client to read as an attachment.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/reader.h"
#include "base/result.h"
#include "base/status.h"
#include "base/unique_fd.h"

namespace larkpost::run {

/// A file time (a timespec) in 12 bytes, read with a timespec's names: the
/// nanoseconds never need more than 32 bits.
struct __attribute__((packed, aligned(4))) fileTime {
  fileTime() = default;
  // Implicit both ways: it stands for a timespec.
  fileTime(const struct timespec& t)  // NOLINT(google-explicit-constructor)
      : tv_sec(static_cast<int64_t>(t.tv_sec)), tv_nsec(static_cast<uint32_t>(t.tv_nsec)) {}
  operator struct timespec() const {  // NOLINT(google-explicit-constructor)
    return {static_cast<time_t>(tv_sec), static_cast<long>(tv_nsec)};
  }

  int64_t tv_sec = 0;
  uint32_t tv_nsec = 0;
};

/// What tells a file again: the fields of its stat that say which file it is
/// and which version of it. Kept in place of a whole stat (144 bytes) where
/// a run keeps one per file: 56 bytes. The members carry stat's names, so code reads
/// the same with either.
struct fileState {
  fileState() = default;
  // Implicit: a stat is a file's state.
  fileState(const struct stat& st)  // NOLINT(google-explicit-constructor)
      : st_dev(st.st_dev),
        st_ino(st.st_ino),
        st_size(st.st_size),
        st_mtim(st.st_mtim),
        st_ctim(st.st_ctim),
        st_mode(st.st_mode),
        st_nlink(st.st_nlink > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(st.st_nlink)) {}
  /// A stat with these fields and every other one zero.
  struct stat toStat() const;

  dev_t st_dev = 0;
  ino_t st_ino = 0;
  off_t st_size = 0;
  fileTime st_mtim;
  fileTime st_ctim;
  mode_t st_mode = 0;
  uint32_t st_nlink = 0;  // told apart from a file's identity and version
};
static_assert(sizeof(fileState) == 56);

/// The state of a file that tells whether it changed: the same device and
/// inode, size, modification time and change time. A rewrite in place at the
/// same size still moves both times.
bool sameFileState(const fileState& a, const fileState& b);

/// The same device and inode, size and modification time: the same file with
/// the same content, whatever renamed it since (a rename moves the change
/// time).
bool sameFileContent(const fileState& a, const fileState& b);

/// Owns a read-only descriptor of a regular file. Move-only; single-threaded.
/// A run keeps one per file of the message being sent, all open at once, so
/// it holds little beyond the descriptor (64 bytes): it points to its name,
/// its folder and, once shared, the state the run keeps for the file anyway;
/// the entry gets a state of its own only where it is not the file opened
/// (a symbolic link).
class sourceFile final : public base::NamedReader {
 public:
  sourceFile(sourceFile&&) = default;
  sourceFile& operator=(sourceFile&&) = default;

  /// Opens the entry `name` of the folder open as `folder_fd` (following a
  /// symbolic link) for reading; `shown` is the path Name() gives, for the
  /// attachment's name and messages. Never waits: the open does not block on
  /// a named pipe, and anything but a regular file (pipe, device, socket,
  /// folder) is refused before its content is read. On failure the Status
  /// holds the reason alone, such as "No such file or directory" or "not a
  /// regular file"; the caller names the file.
  static base::Result<sourceFile> Open(int folder_fd, const std::string& name, std::string shown);
  /// The same, shown as `folder` joined with `name` (joinedPath), without
  /// keeping that path: `name` and `folder` must outlive the file.
  static base::Result<sourceFile> OpenIn(int folder_fd, const std::string& name,
                                         const std::string& folder) {
    return OpenIn(folder_fd, name.c_str(), folder);
  }
  /// The same with the name as a NUL-terminated text, kept by its address.
  static base::Result<sourceFile> OpenIn(int folder_fd, const char* name,
                                         const std::string& folder);

  /// The path given to Open as `shown`, unchanged, or the joined path.
  std::string Name() const override;
  /// Fills `buf` as far as the file goes. Returns the count, 0 at the end, or
  /// "read <path>: <reason>".
  base::Result<size_t> Read(std::span<char> buf) override;
  /// The file's size when it was opened (fstat).
  uint64_t Size() const override { return static_cast<uint64_t>(opened_->st_size); }
  /// Closes the descriptor; "close <path>: <reason>" on failure. Later Reads
  /// fail.
  base::Status Close();

  /// What was opened (fstat), right after the open.
  const fileState& opened() const { return *opened_; }
  /// The entry itself (not followed) as it was right after the open; all
  /// zero when it could not be looked at (it went).
  const fileState& entry() const { return own_ && own_->other_entry ? own_->entry : *opened_; }
  /// True when the open file was read to its end, every byte of it, and was
  /// then (fstat after the last byte) still in the state it was opened in:
  /// the mail carries one whole version of the file.
  bool ReadWhole() const;
  /// True when the file was read from and is no longer in the state it was
  /// opened in (sameFileState of fstat now): it changed while its message
  /// was read, still being written, say.
  bool ChangedWhileRead() const;

  /// Drops the file's own copy of its opened state for `same`, which the
  /// caller keeps anyway and which must outlive the file.
  /// REQUIRES: `same` equals opened() (sameFileState and mode).
  void ShareState(const fileState& same);

 private:
  // What a file keeps of its own: all of it from Open, only the entry's
  // state once shared, and nothing when the entry is the file opened.
  struct owned {
    fileState opened;
    fileState entry;  // the entry, not followed, right after the open
    bool other_entry = false;  // entry is not the opened file itself
    std::string shown;
  };
  sourceFile(const char* name, const std::string* folder, std::unique_ptr<owned> own,
             base::UniqueFd fd)
      : name_(name), folder_(folder), own_(std::move(own)), opened_(&own_->opened),
        fd_(std::move(fd)) {}
  static base::Result<sourceFile> open(int folder_fd, const char* name,
                                       const std::string* folder, std::string shown);

  const char* name_;            // the path shown, or the entry's name in *folder_
  const std::string* folder_;   // null: *name_ is the path shown
  std::unique_ptr<owned> own_;  // see owned
  const fileState* opened_;     // fstat right after the open
  base::UniqueFd fd_;
  bool read_from_ = false;
  bool reached_end_ = false;
  // At the end: fstat worked and found the state opened, and the bytes read
  // (the offset) were its size.
  bool whole_at_end_ = false;
};

}  // namespace larkpost::run
