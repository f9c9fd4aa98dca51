// The ZIP records, byte for byte. Section numbers are those of APPNOTE.TXT
// 6.3.x; every number in the format is little-endian (4.4.1.1).
#include "zip/zip_format.h"

#include <ctime>
#include <limits>

namespace larkpost::zip {
namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;    // 4.3.7
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;  // 4.3.12
constexpr uint32_t kZip64EndSignature = 0x06064b50;       // 4.3.14
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;   // 4.3.15
constexpr uint32_t kEndSignature = 0x06054b50;            // 4.3.16

// Fixed parts of the records, without their variable fields.
constexpr uint64_t kLocalHeaderFixed = 30;
constexpr uint64_t kCentralHeaderFixed = 46;
constexpr uint64_t kZip64EndSize = 56;
constexpr uint64_t kZip64LocatorSize = 20;
constexpr uint64_t kEndSize = 22;

// A 32-bit size or offset field holds 0xFFFFFFFF, and the entry count
// 0xFFFF, when the value lives in a Zip64 record instead (4.4.8, 4.4.9,
// 4.4.16, 4.4.21, 4.4.22). A value equal to the mark goes there too, so the
// mark never stands for itself.
constexpr uint64_t kMark32 = 0xFFFFFFFF;
constexpr uint64_t kMark16 = 0xFFFF;

// 4.4.3: the version needed to extract; 1.0 for stored data, 2.0 for
// Deflate, 4.5 for Zip64 records.
constexpr uint16_t kVersionStored = 10;
constexpr uint16_t kVersionDeflate = 20;
constexpr uint16_t kVersionZip64 = 45;
// 4.4.2: "version made by": the upper byte names the system whose file
// attributes the external attributes hold, 3 for UNIX (4.4.2.2); the lower
// byte the ZIP format version whose features the writer uses (4.5, for
// Zip64, the newest feature written here).
constexpr uint16_t kMadeBy = (3 << 8) | kVersionZip64;

// 4.4.4, bit 11: the language encoding flag. The file name is UTF-8.
constexpr uint16_t kFlagUtf8 = 1 << 11;

// 4.5.2: extra field header IDs. 0x0001: the Zip64 extended information
// (4.5.3); 0x5455: the extended timestamp of Info-ZIP (4.6.1, its
// "UT" field, described in Info-ZIP's extrafld.txt).
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kTimestampExtraId = 0x5455;

void Put16(std::string& out, uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, uint64_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, (v >> 16) & 0xFFFF);
}
void Put64(std::string& out, uint64_t v) {
  Put32(out, v & 0xFFFFFFFF);
  Put32(out, v >> 32);
}

// The 32-bit field for `v`: itself, or the mark when it needs Zip64.
uint64_t Field32(uint64_t v) { return v >= kMark32 ? kMark32 : v; }

// 4.4.6: MS-DOS date and time, in local time, seconds halved. The format
// spans 1980 to 2107; a time outside is written as the nearest end of it.
// The extended timestamp carries the exact instant.
struct DosTime {
  uint16_t time = 0;
  uint16_t date = 0;
};

DosTime DosTimeOf(int64_t mtime) {
  std::tm tm{};
  const time_t t = static_cast<time_t>(mtime);
  if (::localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
    return {0, (1 << 5) | 1};  // 1980-01-01 00:00:00
  }
  if (tm.tm_year > 80 + 127) {
    return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};  // 2107-12-31 23:59:58
  }
  DosTime dos;
  dos.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  dos.date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return dos;
}

// The extended timestamp holds the modification time as a 32-bit count of
// seconds since the epoch. Readers disagree on whether it is signed, so only
// times from 1970 to early 2038 are written there; others keep the MS-DOS
// time alone.
bool HasTimestamp(const Entry& entry) {
  return entry.mtime >= 0 && entry.mtime <= std::numeric_limits<int32_t>::max();
}

// The extended timestamp field (extrafld.txt, "Extended Timestamp Extra
// Field"): flags bit 0 says the modification time follows. The central
// directory's copy holds the modification time only, so both copies are the
// same 9 bytes.
void PutTimestamp(std::string& out, const Entry& entry) {
  if (!HasTimestamp(entry)) return;
  Put16(out, kTimestampExtraId);
  Put16(out, 5);
  out += '\x01';
  Put32(out, static_cast<uint64_t>(entry.mtime));
}

bool SizesNeedZip64(const Entry& entry) {
  return entry.data.size >= kMark32 || entry.data.compressed >= kMark32;
}

uint16_t VersionNeeded(const Entry& entry, bool zip64) {
  if (zip64) return kVersionZip64;
  return entry.data.method == Method::kDeflated ? kVersionDeflate : kVersionStored;
}

uint16_t Flags(const Entry& entry) { return IsUtf8(entry.name) ? kFlagUtf8 : 0; }

// The fields both headers share after the version (4.3.7, 4.3.12): flags,
// method, time, date and CRC-32.
void PutCommon(std::string& out, const Entry& entry) {
  const DosTime dos = DosTimeOf(entry.mtime);
  Put16(out, Flags(entry));
  Put16(out, static_cast<uint16_t>(entry.data.method));
  Put16(out, dos.time);
  Put16(out, dos.date);
  Put32(out, entry.data.crc32);
}

// 4.4.15: external file attributes. With "made by" UNIX, the upper 16 bits
// hold st_mode: a regular file and its permission bits. Set-user-ID,
// set-group-ID and sticky bits are left out: an archive must not make
// whoever extracts it run anything as someone else.
uint32_t ExternalAttributes(const Entry& entry) {
  constexpr uint32_t kRegularFile = 0100000;
  return (kRegularFile | (entry.mode & 0777)) << 16;
}

}  // namespace

bool IsUtf8(std::string_view name) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(name[i]); };
  for (size_t i = 0; i < name.size();) {
    const uint8_t lead = b(i);
    size_t len;
    uint32_t cp;
    uint32_t min;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2, min = 0x80, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3, min = 0x800, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4, min = 0x10000, cp = lead & 0x07;
    } else {
      return false;
    }
    if (name.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string LocalHeader(const Entry& entry) {
  // The sizes and the CRC-32 are known before the data is written, so they
  // stand in the local header and general purpose bit 3 (a data descriptor
  // after the data, 4.3.9) stays clear: readers that stream an archive from
  // its start, without the central directory, can then read stored entries
  // too.
  const bool zip64 = SizesNeedZip64(entry);
  std::string extra;
  if (zip64) {
    // 4.5.3: in a local header the Zip64 field MUST hold both sizes, and
    // both 32-bit fields hold the mark.
    Put16(extra, kZip64ExtraId);
    Put16(extra, 16);
    Put64(extra, entry.data.size);
    Put64(extra, entry.data.compressed);
  }
  PutTimestamp(extra, entry);

  std::string out;
  out.reserve(kLocalHeaderFixed + entry.name.size() + extra.size());
  Put32(out, kLocalHeaderSignature);
  Put16(out, VersionNeeded(entry, zip64));
  PutCommon(out, entry);
  Put32(out, zip64 ? kMark32 : entry.data.compressed);
  Put32(out, zip64 ? kMark32 : entry.data.size);
  Put16(out, entry.name.size());
  Put16(out, extra.size());
  out += entry.name;
  out += extra;
  return out;
}

std::string CentralHeader(const Entry& entry, uint64_t offset) {
  // 4.5.3: in the central directory the Zip64 field holds only the values
  // whose 32-bit fields hold the mark, in the fixed order: uncompressed
  // size, compressed size, local header offset.
  std::string zip64_values;
  if (entry.data.size >= kMark32) Put64(zip64_values, entry.data.size);
  if (entry.data.compressed >= kMark32) Put64(zip64_values, entry.data.compressed);
  if (offset >= kMark32) Put64(zip64_values, offset);
  std::string extra;
  if (!zip64_values.empty()) {
    Put16(extra, kZip64ExtraId);
    Put16(extra, zip64_values.size());
    extra += zip64_values;
  }
  PutTimestamp(extra, entry);

  std::string out;
  out.reserve(kCentralHeaderFixed + entry.name.size() + extra.size());
  Put32(out, kCentralHeaderSignature);
  Put16(out, kMadeBy);
  Put16(out, VersionNeeded(entry, !zip64_values.empty()));
  PutCommon(out, entry);
  Put32(out, Field32(entry.data.compressed));
  Put32(out, Field32(entry.data.size));
  Put16(out, entry.name.size());
  Put16(out, extra.size());
  Put16(out, 0);  // file comment length
  Put16(out, 0);  // disk number start: archives here are never split
  Put16(out, 0);  // internal attributes: nothing claimed about the content
  Put32(out, ExternalAttributes(entry));
  Put32(out, Field32(offset));
  out += entry.name;
  out += extra;
  return out;
}

std::string EndRecords(uint64_t entries, uint64_t directory_offset, uint64_t directory_size) {
  // 4.4.1.4: when a field of the end record is too small for its value, it
  // holds the mark and the Zip64 end record, found through its locator,
  // holds the value.
  const bool zip64 = entries >= kMark16 || directory_offset >= kMark32 || directory_size >= kMark32;
  std::string out;
  if (zip64) {
    const uint64_t zip64_end_offset = directory_offset + directory_size;
    Put32(out, kZip64EndSignature);
    // 4.3.14.1: the record's size without its first 12 bytes.
    Put64(out, kZip64EndSize - 12);
    Put16(out, kMadeBy);
    Put16(out, kVersionZip64);
    Put32(out, 0);        // number of this disk
    Put32(out, 0);        // disk where the central directory starts
    Put64(out, entries);  // entries on this disk
    Put64(out, entries);  // entries in all
    Put64(out, directory_size);
    Put64(out, directory_offset);

    Put32(out, kZip64LocatorSignature);
    Put32(out, 0);  // disk of the Zip64 end record
    Put64(out, zip64_end_offset);
    Put32(out, 1);  // total number of disks
  }
  const uint64_t count = entries >= kMark16 ? kMark16 : entries;
  Put32(out, kEndSignature);
  Put16(out, 0);  // number of this disk
  Put16(out, 0);  // disk where the central directory starts
  Put16(out, count);
  Put16(out, count);
  Put32(out, Field32(directory_size));
  Put32(out, Field32(directory_offset));
  Put16(out, 0);  // comment length
  return out;
}

uint64_t ArchiveSize(std::span<const Entry> entries) {
  uint64_t offset = 0;
  uint64_t directory = 0;
  for (const Entry& entry : entries) {
    directory += CentralHeader(entry, offset).size();
    offset += LocalHeader(entry).size() + entry.data.compressed;
  }
  return offset + directory + EndRecords(entries.size(), offset, directory).size();
}

uint64_t EntrySpan(const Entry& entry) {
  return LocalHeader(entry).size() + entry.data.compressed + CentralHeader(entry, 0).size();
}

uint64_t ArchiveSizeFor(uint64_t spans, uint64_t count) {
  if (spans < kMark32) {
    // Every offset, the directory's included, stays below the mark.
    return spans + (count >= kMark16 ? kZip64EndSize + kZip64LocatorSize : 0) + kEndSize;
  }
  // An offset in Zip64 form adds at most a field header and 8 bytes.
  return spans + count * 12 + kZip64EndSize + kZip64LocatorSize + kEndSize;
}

}  // namespace larkpost::zip
