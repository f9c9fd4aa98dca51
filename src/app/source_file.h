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

namespace larkpost::app {

/// Owns a read-only descriptor of a regular file. Move-only; single-threaded.
class sourceFile final : public base::NamedReader {
 public:
  sourceFile(sourceFile&&) = default;
  sourceFile& operator=(sourceFile&&) = default;

  /// Opens `path` (following a symbolic link) for reading. Never waits: the
  /// open does not block on a named pipe, and anything but a regular file
  /// (pipe, device, socket, folder) is refused before its content is read.
  /// On failure the Status holds the reason alone, such as "No such file or
  /// directory" or "not a regular file"; the caller names the file.
  static base::Result<sourceFile> Open(std::string path);

  /// The path given to Open, unchanged.
  const std::string& Name() const override { return path_; }
  /// Fills `buf` as far as the file goes. Returns the count, 0 at the end, or
  /// "read <path>: <reason>".
  base::Result<size_t> Read(std::span<char> buf) override;
  /// The file's size when it was opened (fstat).
  uint64_t Size() const override { return size_; }
  /// Closes the descriptor; "close <path>: <reason>" on failure. Later Reads
  /// fail.
  base::Status Close();

  /// What the open file is now (fstat), or the reason it cannot be told.
  base::Result<struct stat> Stat() const;
  /// The bytes Read has handed out so far.
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  sourceFile(std::string path, base::UniqueFd fd, uint64_t size)
      : path_(std::move(path)), fd_(std::move(fd)), size_(size) {}

  std::string path_;
  base::UniqueFd fd_;
  uint64_t size_ = 0;
  uint64_t bytes_read_ = 0;
};

}  // namespace larkpost::app
