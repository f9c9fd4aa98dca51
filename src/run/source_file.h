// sourceFile: one matched file of the source folder, open for the mail
// client to read as an attachment.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>

#include "base/reader.h"
#include "base/result.h"
#include "base/status.h"
#include "base/unique_fd.h"

namespace larkpost::run {

/// The state of a file that tells whether it changed: the same device and
/// inode, size, modification time and change time. A rewrite in place at the
/// same size still moves both times.
bool sameFileState(const struct stat& a, const struct stat& b);

/// The same device and inode, size and modification time: the same file with
/// the same content, whatever renamed it since (a rename moves the change
/// time).
bool sameFileContent(const struct stat& a, const struct stat& b);

/// Owns a read-only descriptor of a regular file. Move-only; single-threaded.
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

  /// The path given to Open as `shown`, unchanged.
  const std::string& Name() const override { return shown_; }
  /// Fills `buf` as far as the file goes. Returns the count, 0 at the end, or
  /// "read <path>: <reason>".
  base::Result<size_t> Read(std::span<char> buf) override;
  /// The file's size when it was opened (fstat).
  uint64_t Size() const override { return static_cast<uint64_t>(opened_.st_size); }
  /// Closes the descriptor; "close <path>: <reason>" on failure. Later Reads
  /// fail.
  base::Status Close();

  /// What was opened (fstat), right after the open.
  const struct stat& opened() const { return opened_; }
  /// The entry itself (not followed) as it was right after the open.
  const struct stat& entry() const { return entry_; }
  /// True when the open file was read to its end, every byte of it, and was
  /// then (fstat after the last byte) still in the state it was opened in:
  /// the mail carries one whole version of the file.
  bool ReadWhole() const;
  /// True when the file was read from and is no longer in the state it was
  /// opened in (sameFileState of fstat now): it changed while its message
  /// was read, still being written, say.
  bool ChangedWhileRead() const;

 private:
  sourceFile(std::string shown, base::UniqueFd fd, const struct stat& opened,
             const struct stat& entry)
      : shown_(std::move(shown)), fd_(std::move(fd)), opened_(opened), entry_(entry) {}

  std::string shown_;
  base::UniqueFd fd_;
  struct stat opened_ {};  // fstat right after the open
  struct stat entry_ {};   // the entry, not followed, right after the open
  struct stat at_end_ {};  // fstat when a read first found the end
  bool reached_end_ = false;
  bool end_stat_failed_ = false;
  uint64_t bytes_read_ = 0;
};

}  // namespace larkpost::run
