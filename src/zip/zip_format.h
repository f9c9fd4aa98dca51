// The ZIP format as larkpost writes it (PKWARE's APPNOTE.TXT, version 6.3):
// local file headers with the sizes known up front, the central directory,
// the end records, and Zip64 wherever a size, an offset or the entry count
// needs it. Pure functions over entry descriptions; nothing here reads a file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace larkpost::zip {

/// The two compression methods every reader opens: Windows Explorer and
/// macOS Archive Utility read nothing else (no Deflate64, LZMA or AES).
enum class Method : uint16_t { kStored = 0, kDeflated = 8 };

/// What the data of one entry is, as measured by reading the file once.
struct Measure {
  uint64_t size = 0;        // bytes of the file
  uint64_t compressed = 0;  // bytes of the entry's data: size itself when stored
  uint32_t crc32 = 0;       // of the file's bytes
  Method method = Method::kStored;
};

/// One file as an archive holds it.
struct Entry {
  std::string name;   // the entry name, a bare file name
  int64_t mtime = 0;  // the file's modification time, seconds since the epoch
  uint32_t mode = 0;  // st_mode; the permission bits (0777) are kept
  Measure data;
};

/// The local file header of `entry`, name and extra fields included.
std::string LocalHeader(const Entry& entry);

/// The central directory header of `entry`, whose local header starts at
/// `offset` from the start of the archive.
std::string CentralHeader(const Entry& entry, uint64_t offset);

/// What ends an archive of `entries` entries whose central directory of
/// `directory_size` bytes starts at `directory_offset`: the Zip64 end of
/// central directory record and its locator when a value needs them, then
/// the end of central directory record.
std::string EndRecords(uint64_t entries, uint64_t directory_offset, uint64_t directory_size);

/// The exact size of the archive holding `entries`, in order.
uint64_t ArchiveSize(std::span<const Entry> entries);

/// The bytes `entry` adds to an archive that has not yet passed 4 GiB at
/// its start: its local header, its data and its central directory header.
uint64_t EntrySpan(const Entry& entry);

/// The size of an archive of `count` entries whose EntrySpan values add up to
/// `spans`: exact while `spans` stays below 4 GiB, otherwise at least the
/// exact size (every entry may then need its offset in Zip64 form).
uint64_t ArchiveSizeFor(uint64_t spans, uint64_t count);

/// True when `name` is valid UTF-8 (ASCII included): the entry then says so
/// with the language encoding flag; other names are taken by readers as
/// code page 437.
bool IsUtf8(std::string_view name);

}  // namespace larkpost::zip
