// ArchiveReader: a ZIP archive of open files, made as it is read, in
// pieces, so memory stays flat whatever the files' sizes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/reader.h"
#include "base/result.h"
#include "zip/deflater.h"
#include "zip/zip_format.h"

namespace larkpost::zip {

/// Reads as the bytes of a ZIP archive holding each member's file under its
/// entry: its local header, its data (deflated as it is read, or stored),
/// then the central directory and the end records. Size() is exact before a
/// byte is read, from the measures the entries carry, and the bytes are the
/// same on every reading of the same files. Move-only; single-threaded.
class ArchiveReader final : public base::NamedReader {
 public:
  struct Member {
    /// Read from its current position to its end; not owned, must outlive
    /// the reader.
    base::NamedReader* file;
    /// Its name, time and mode, and the Measure MeasureEntry gave for it.
    Entry entry;
  };

  /// An archive named `name` (what Name() gives) of `members`, in order.
  ArchiveReader(std::string name, std::vector<Member> members);

  std::string Name() const override { return name_; }
  /// The archive's exact size.
  uint64_t Size() const override { return size_; }
  /// Fills `buf` with the next bytes of the archive, as far as it goes;
  /// 0 at its end. Fails with a member's read error, or when a member no
  /// longer gives what was measured (its length, its CRC-32, or the length
  /// of its Deflate data), as "<file name> changed since it was measured for
  /// its archive: <what>"; the archive is then unusable, and nothing past
  /// what was measured has been given out.
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  enum class Step { kLocalHeader, kData, kCentralHeader, kEnd, kDone };

  // Writes the current member's data into `out`; sets data_done_ after its
  // last byte, once the file was found to end where it was measured to.
  base::Result<size_t> WriteStored(std::span<char> out);
  base::Result<size_t> WriteDeflated(std::span<char> out);
  // Reads a whole input chunk (less only at the file's end) into input_.
  base::Result<size_t> ReadChunk();
  // Checks the finished member against its measure.
  base::Status CheckMember() const;
  base::Status Changed(const std::string& what) const;

  std::string name_;
  std::vector<Member> members_;
  std::vector<uint64_t> offsets_;  // of each local header
  uint64_t directory_offset_ = 0;
  uint64_t directory_size_ = 0;
  uint64_t size_ = 0;

  Step step_ = Step::kLocalHeader;
  size_t member_ = 0;    // the member being written, or whose header is next
  std::string pending_;  // header bytes not yet given out, from pending_at_
  size_t pending_at_ = 0;

  // The member being written.
  uint64_t read_ = 0;     // bytes of the file read
  uint64_t written_ = 0;  // bytes of its data given out
  uint32_t crc_ = 0;
  bool file_ended_ = false;
  bool data_done_ = false;
  std::unique_ptr<char[]> input_;     // kInputChunk bytes, for deflated members
  std::optional<Deflater> deflater_;  // made for the first deflated member
};

}  // namespace larkpost::zip
