// The rule that decides between Deflate and storing, and the measure the
// archive is held to.
#include "zip/deflater.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/memory_reader.h"

namespace larkpost::zip {
namespace {

TEST(Deflater, DeflateOnlyWhenItSavesATenth) {
  struct Case {
    uint64_t size, compressed;
    bool deflate;
  };
  const Case cases[] = {
      {100, 90, true}, {100, 91, false},
      {10, 9, true},   {11, 9, true},
      {11, 10, false}, {0, 2, false},
      {1, 3, false},   {uint64_t{1} << 62, (uint64_t{9} << 62) / 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " -> " << c.compressed);
    EXPECT_EQ(ShrinksEnough(c.size, c.compressed), c.deflate);
  }
}

TEST(Deflater, MeasureReadsToTheEndInWholeChunks) {
  // A reader that hands out little at a time is still read in whole chunks
  // to its end, and measured the same.
  const std::string text(3 * kInputChunk + 5, 'a');
  testing::MemoryReader whole("/out/a.txt", text);
  testing::MemoryReader trickle("/out/a.txt", text);
  trickle.ReadsOf(1000);
  base::Result<Measure> a = MeasureEntry(whole);
  base::Result<Measure> b = MeasureEntry(trickle);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size, text.size());
  EXPECT_EQ(a->method, Method::kDeflated);
  EXPECT_EQ(a->compressed, b->compressed);
  EXPECT_EQ(a->crc32, b->crc32);
  EXPECT_EQ(a->crc32, Crc32(0, text));

  testing::MemoryReader failing("/out/a.txt", text);
  failing.FailAt(kInputChunk + 1, "read /out/a.txt: Input/output error");
  base::Result<Measure> failed = MeasureEntry(failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "read /out/a.txt: Input/output error");
}

}  // namespace
}  // namespace larkpost::zip
