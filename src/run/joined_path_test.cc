// Joining and cleaning paths lexically.
#include "run/joined_path.h"

#include <gtest/gtest.h>

namespace larkpost::run {
namespace {

TEST(JoinedPath, CleansLexically) {
  struct Case {
    const char* folder;
    const char* name;
    const char* want;
  };
  // On "/../../x" with "..", the dotdots after the root are dropped and x is cancelled by the
  // final "..", which leaves "/". Names such as ".profile", "..." and "..a" are kept as ordinary
  // elements.
  const Case cases[] = {
      {"/srv/outbox", "a.csv", "/srv/outbox/a.csv"},
      {"/srv/outbox/", "a.csv", "/srv/outbox/a.csv"},
      {"/srv//outbox///", "a.csv", "/srv/outbox/a.csv"},
      {"/srv/./outbox/.", "./a.csv", "/srv/outbox/a.csv"},
      {"/srv/export/outbox", "../sent/a.csv", "/srv/export/sent/a.csv"},
      {"/srv/outbox", "", "/srv/outbox"},
      {"/srv/outbox", "sub/", "/srv/outbox/sub"},
      {"/", "a", "/a"},
      {"/", "", "/"},
      {"/..", "a", "/a"},
      {"/../../x", "..", "/"},
      {"outbox", "a.csv", "outbox/a.csv"},
      {"./outbox", "a.csv", "outbox/a.csv"},
      {"..", "a.csv", "../a.csv"},
      {"../..", "a", "../../a"},
      {"a/../..", "b", "../b"},
      {"a/b/../../..", "../c", "../../c"},
      {"a", "..", "."},
      {".", ".", "."},
      {"", "a.csv", "a.csv"},
      {"", "x//y/../z/", "x/z"},
      {"", "", "."},
      {"", "/", "/"},
      {"outbox", ".profile", "outbox/.profile"},
      {"outbox", "...", "outbox/..."},
      {"outbox", "..a", "outbox/..a"},
  };
  for (const Case& c : cases) {
    // The trace names the folder and the name of a failing case, since several cases share the
    // same wanted result.
    SCOPED_TRACE(std::string(c.folder) + " + " + c.name);
    EXPECT_EQ(joinedPath(c.folder, c.name), c.want);
  }
}

}  // namespace
}  // namespace larkpost::run
