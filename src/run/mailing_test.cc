// The run's list of candidates: names kept in blocks that never move, and
// the archive measures kept beside the candidates only when compressing.
#include "run/mailing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkpost::run {
namespace {

// Every name given stays readable, unchanged, at the address it was given,
// across many blocks and a name longer than a block.
TEST(NameArena, NamesStayWhereTheyWere) {
  nameArena arena;
  std::vector<std::string> want;
  std::vector<const char*> got;
  for (int i = 0; i < 5000; ++i) {
    want.push_back(i % 1000 == 7 ? std::string(40000, static_cast<char>('a' + i % 26))
                                 : "f" + std::to_string(i) + ".bin");
    if (i == 3) want.back().clear();
    got.push_back(arena.add(want.back()));
  }
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(std::string(got[i]), want[i]) << i;
  nameArena moved = std::move(arena);
  EXPECT_EQ(std::string(got[4999]), want[4999]);
}

TEST(CandidateList, MeasuresOnlyWhenCompressing) {
  fileState st;
  st.st_size = 7;
  const zip::Measure measure{7, 5, 0x1234, zip::Method::kDeflated};
  for (bool packed : {false, true}) {
    candidateList list(packed);
    list.reserve(2);
    list.add("a.csv", st, measure);
    list.add("b.csv", st, {});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(list[0].name, "a.csv");
    EXPECT_STREQ(list[1].name, "b.csv");
    EXPECT_EQ(list[1].size(), 7u);
    EXPECT_EQ(list.packedOf(list[0]).crc32, packed ? 0x1234u : 0u) << packed;
    EXPECT_EQ(list.packedOf(list[1]).crc32, 0u);
  }
}

}  // namespace
}  // namespace larkpost::run
