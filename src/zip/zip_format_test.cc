// The records' fields where readers depend on them: Zip64 forms, the time,
// the flags, the attributes, and sizes known before any byte is made.
#include "zip/zip_format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/scoped_env.h"

namespace larkpost::zip {
namespace {

// Reads `bytes` bytes at `at` as a little-endian number, the way every ZIP field is stored: the
// loop starts at the highest byte and shifts each lower one in, so the bytes 50 4B 03 04 give
// 0x04034b50. s.at throws when a field runs past the record's end.
uint64_t Le(const std::string& s, size_t at, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = bytes; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(s.at(at + i));
  return v;
}

// The extra fields of a record as (id, data) pairs.
std::vector<std::pair<uint16_t, std::string>> Extras(const std::string& extra) {
  std::vector<std::pair<uint16_t, std::string>> out;
  // Each extra field is a 2-byte id, a 2-byte length and that many data bytes; fewer than 4 bytes
  // left ends the walk.
  for (size_t at = 0; at + 4 <= extra.size();) {
    const size_t len = Le(extra, at + 2, 2);
    out.emplace_back(static_cast<uint16_t>(Le(extra, at, 2)), extra.substr(at + 4, len));
    at += 4 + len;
  }
  return out;
}

// The local header's fixed part is 30 bytes, with the name length at 26 and the extra length at
// 28; the central header's fixed part is 46, with them at 28 and 30. The extra field follows the
// name in both.
std::string LocalExtra(const std::string& h) { return h.substr(30 + Le(h, 26, 2), Le(h, 28, 2)); }
std::string CentralExtra(const std::string& h) { return h.substr(46 + Le(h, 28, 2), Le(h, 30, 2)); }

// The 8 little-endian bytes Put64 writes, to compare Zip64 field contents byte for byte.
std::string Le64(uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Past the 0xFFFFFFFF mark, so any size or offset of this value must go to a Zip64 field.
constexpr uint64_t k5GiB = uint64_t{5} << 30;

TEST(ZipFormat, SizesPast4GiBGoToZip64Fields) {
  const Entry big{"big.bin", 1706965509, 0100644, {k5GiB, 5 << 20, 0x1234abcd, Method::kDeflated}};
  const std::string local = LocalHeader(big);
  EXPECT_EQ(Le(local, 0, 4), 0x04034b50u);
  EXPECT_EQ(Le(local, 4, 2), 45u);            // version needed: Zip64
  EXPECT_EQ(Le(local, 6, 2) & (1 << 3), 0u);  // no data descriptor
  EXPECT_EQ(Le(local, 8, 2), 8u);             // Deflate
  EXPECT_EQ(Le(local, 14, 4), 0x1234abcdu);
  // The local header's Zip64 field holds both sizes even though the compressed size of 5 MiB would
  // fit, so both 32-bit fields hold the mark.
  EXPECT_EQ(Le(local, 18, 4), 0xFFFFFFFFu);  // both sizes in the Zip64 field
  EXPECT_EQ(Le(local, 22, 4), 0xFFFFFFFFu);
  auto extras = Extras(LocalExtra(local));
  ASSERT_EQ(extras.size(), 2u);
  EXPECT_EQ(extras[0].first, 0x0001);
  EXPECT_EQ(extras[0].second, Le64(k5GiB) + Le64(5 << 20));
  EXPECT_EQ(extras[1].first, 0x5455);

  // In the central directory only what does not fit moves: the size here.
  const std::string central = CentralHeader(big, 0);
  EXPECT_EQ(Le(central, 0, 4), 0x02014b50u);
  EXPECT_EQ(Le(central, 4, 2), 0x0300u | 45);        // made by UNIX
  EXPECT_EQ(Le(central, 20, 4), uint64_t{5} << 20);  // compressed size fits
  EXPECT_EQ(Le(central, 24, 4), 0xFFFFFFFFu);
  // The local header offset sits at 42 in the central header; 0 fits, so no offset is added to the
  // Zip64 field, which holds the size alone.
  EXPECT_EQ(Le(central, 42, 4), 0u);
  extras = Extras(CentralExtra(central));
  ASSERT_EQ(extras.size(), 2u);
  EXPECT_EQ(extras[0].second, Le64(k5GiB));

  // A small file whose local header starts past 4 GiB: its offset alone.
  const Entry small{"a.csv", 1706965509, 0100644, {10, 10, 0, Method::kStored}};
  EXPECT_EQ(Le(LocalHeader(small), 4, 2), 10u);
  const std::string late = CentralHeader(small, k5GiB + 100);
  // The offset alone is enough to raise the version needed to 45, though the stored data by itself
  // needs only 10, as the local header shows.
  EXPECT_EQ(Le(late, 6, 2), 45u);
  EXPECT_EQ(Le(late, 20, 4), 10u);
  EXPECT_EQ(Le(late, 42, 4), 0xFFFFFFFFu);
  EXPECT_EQ(Extras(CentralExtra(late))[0].second, Le64(k5GiB + 100));
  EXPECT_TRUE(Extras(LocalExtra(LocalHeader(small)))[0].first == 0x5455);
}

TEST(ZipFormat, EndRecordsTakeZip64WhenACountOrOffsetDoesNotFit) {
  struct Case {
    uint64_t entries, offset, size;
    bool zip64;
  };
  const Case cases[] = {
      {3, 1000, 200, false},     {65534, 1000, 200, false}, {65535, 1000, 200, true},
      {3, 0xFFFFFFFE, 1, false}, {3, 0xFFFFFFFF, 1, true},  {3, 1000, 0xFFFFFFFF, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    const std::string end = EndRecords(c.entries, c.offset, c.size);
    // 98 bytes is the Zip64 end record (56) plus its locator (20) plus the end record (22). The
    // marks are values too: 65535 entries or an offset of 0xFFFFFFFF already take Zip64, while
    // 65534 and 0xFFFFFFFE do not.
    ASSERT_EQ(end.size(), c.zip64 ? 98u : 22u);
    const std::string eocd = end.substr(end.size() - 22);
    EXPECT_EQ(Le(eocd, 0, 4), 0x06054b50u);
    EXPECT_EQ(Le(eocd, 10, 2), std::min<uint64_t>(c.entries, 0xFFFF));
    EXPECT_EQ(Le(eocd, 12, 4), std::min<uint64_t>(c.size, 0xFFFFFFFF));
    EXPECT_EQ(Le(eocd, 16, 4), std::min<uint64_t>(c.offset, 0xFFFFFFFF));
    if (!c.zip64) continue;
    EXPECT_EQ(Le(end, 0, 4), 0x06064b50u);
    // 44 is the Zip64 end record's 56 bytes less its signature and this size field.
    EXPECT_EQ(Le(end, 4, 8), 44u);
    EXPECT_EQ(Le(end, 32, 8), c.entries);
    EXPECT_EQ(Le(end, 40, 8), c.size);
    EXPECT_EQ(Le(end, 48, 8), c.offset);
    EXPECT_EQ(Le(end, 56, 4), 0x07064b50u);
    EXPECT_EQ(Le(end, 64, 8), c.offset + c.size);  // where the Zip64 end record starts
    EXPECT_EQ(Le(end, 72, 4), 1u);
  }
}

TEST(ZipFormat, TimesFlagsAndAttributes) {
  // The DOS fields are local times, so the expected values hold for a zone one hour east of UTC,
  // which this POSIX TZ string names.
  testing::ScopedTz tz("XXX-1");
  struct Case {
    const char* name;
    int64_t mtime;
    uint16_t dos_time, dos_date;
    bool timestamp;
  };
  const Case cases[] = {
      // 2024-02-03 14:05:09 +01:00: seconds halved, down.
      {"a", 1706965509, (14 << 11) | (5 << 5) | 4, (44 << 9) | (2 << 5) | 3, true},
      {"before 1980", 100000000, 0, (1 << 5) | 1, true},
      {"before 1970", -100, 0, (1 << 5) | 1, false},
      {"after 2038", int64_t{1} << 31, (4 << 11) | (14 << 5) | 4, (58 << 9) | (1 << 5) | 19, false},
      {"after 2107", int64_t{5} << 32, (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Entry entry{"f", c.mtime, 0100644, {}};
    const std::string local = LocalHeader(entry);
    EXPECT_EQ(Le(local, 10, 2), c.dos_time);
    EXPECT_EQ(Le(local, 12, 2), c.dos_date);
    const auto extras = Extras(LocalExtra(local));
    EXPECT_EQ(extras.size(), c.timestamp ? 1u : 0u);
    if (c.timestamp) {
      EXPECT_EQ(extras[0].second,
                std::string("\x01", 1) + Le64(static_cast<uint64_t>(c.mtime)).substr(0, 4));
      // The central directory's copy is the same: the modification time only.
      EXPECT_EQ(Extras(CentralExtra(CentralHeader(entry, 0))), extras);
    }
  }

  struct NameCase {
    std::string name;
    bool utf8;
  };
  const NameCase names[] = {
      {"report 2024.csv", true},       {"r\xc3\xa9sum\xc3\xa9 \xe5\xa0\xb1\xe5\x91\x8a.txt", true},
      {"latin1 \xe9t\xe9.csv", false}, {"overlong \xc0\xaf", false},
      {"cut \xe5\xa0", false},
  };
  for (const NameCase& n : names) {
    SCOPED_TRACE(n.name);
    const Entry entry{n.name, 0, 0100644, {}};
    // Bit 11 of the flags, at 6 in the local header and at 8 in the central one.
    EXPECT_EQ((Le(LocalHeader(entry), 6, 2) >> 11) & 1, n.utf8 ? 1u : 0u);
    EXPECT_EQ((Le(CentralHeader(entry, 0), 8, 2) >> 11) & 1, n.utf8 ? 1u : 0u);
  }

  // A regular file with its permission bits; never set-user-ID and the like.
  const Entry setuid{"tool", 0, S_IFREG | S_ISUID | S_ISGID | S_ISVTX | 0750, {}};
  // The external attributes at 38 keep only the regular-file type and 0750, shifted into the upper
  // 16 bits.
  EXPECT_EQ(Le(CentralHeader(setuid, 0), 38, 4), uint64_t{0100750} << 16);
}

TEST(ZipFormat, SizeIsKnownFromTheEntriesAlone) {
  const Entry a{"a.csv", 1706965509, 0100644, {1000, 300, 1, Method::kDeflated}};
  const Entry b{"\xc3\xa9t\xc3\xa9.txt", -5, 0100600, {0, 0, 0, Method::kStored}};
  const Entry big{"big", 1706965509, 0100644, {k5GiB, k5GiB, 2, Method::kStored}};
  const std::vector<std::vector<Entry>> archives = {
      {a}, {b}, {a, b, a}, std::vector<Entry>(70000, b), {big, a}, {a, big, a, a}};
  for (const std::vector<Entry>& entries : archives) {
    SCOPED_TRACE(entries.size());
    uint64_t spans = 0;
    uint64_t bytes = 0;
    uint64_t directory = 0;
    for (const Entry& e : entries) {
      spans += EntrySpan(e);
      // Each central header gets the running offset where its local header starts, as it would in
      // a written archive.
      directory += CentralHeader(e, bytes).size();
      bytes += LocalHeader(e).size() + e.data.compressed;
    }
    const uint64_t exact = bytes + directory + EndRecords(entries.size(), bytes, directory).size();
    EXPECT_EQ(ArchiveSize(entries), exact);
    // Below the mark ArchiveSizeFor must match exactly; above it, it may add up to 12 bytes per
    // entry and the 76 bytes of the Zip64 end record and locator.
    if (spans < 0xFFFFFFFF) {
      EXPECT_EQ(ArchiveSizeFor(spans, entries.size()), exact);
    } else {
      EXPECT_GE(ArchiveSizeFor(spans, entries.size()), exact);
      EXPECT_LE(ArchiveSizeFor(spans, entries.size()), exact + 12 * entries.size() + 76);
    }
  }
}

}  // namespace
}  // namespace larkpost::zip
