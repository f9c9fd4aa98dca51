// Splitting the files of a run into messages: order, both limits, files no
// message can carry, and frames that grow with the number of messages.
#include "run/message_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace larkpost::run {
namespace {

using Messages = std::vector<std::vector<size_t>>;

size_t Digits(size_t n) { return std::to_string(n).size(); }

// A frame that is the same for every message.
frameSize Flat(uint64_t bytes) {
  return [bytes](size_t, size_t) { return bytes; };
}

// A frame like the run's: message k of n > 1 says "(k/n)", so it grows with
// the digits of both; a message alone says nothing.
uint64_t Counting(size_t k, size_t n) { return n > 1 ? 100 + Digits(k) + Digits(n) : 100; }

// What every plan must be, whatever the input: each file exactly once, in
// order, in a message or left out; each message within both limits, its size
// measured with the frame of its place among the messages the plan really
// has; and each file left out too large for the limit.
void ExpectConsistent(const std::vector<uint64_t>& files, const messageLimits& limits,
                      const frameSize& frame, const messagePlan& plan) {
  ASSERT_EQ(plan.sizes.size(), plan.messages.size());
  const size_t n = plan.messages.size();
  std::vector<int> seen(files.size(), 0);
  std::optional<size_t> last;
  for (size_t k = 0; k < n; ++k) {
    SCOPED_TRACE("message " + std::to_string(k + 1) + " of " + std::to_string(n));
    const std::vector<size_t>& message = plan.messages[k];
    EXPECT_FALSE(message.empty());
    if (limits.files != 0) {
      EXPECT_LE(message.size(), limits.files);
    }
    uint64_t size = frame(k + 1, n);
    for (size_t i : message) {
      ASSERT_LT(i, files.size());
      if (last) {
        EXPECT_GT(i, *last) << "files out of order";
      }
      last = i;
      ++seen[i];
      size += files[i];
    }
    EXPECT_EQ(plan.sizes[k], size);
    if (limits.size != 0) {
      EXPECT_LE(size, limits.size);
    }
  }
  for (const messagePlan::tooLarge& left : plan.too_large) {
    ASSERT_LT(left.file, files.size());
    ++seen[left.file];
    EXPECT_NE(limits.size, 0u);
    EXPECT_GT(left.size, limits.size);
    EXPECT_GE(left.size, files[left.file]);
  }
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(seen[i], 1) << "file " << i;
}

TEST(PlanMessages, SplitsFilesInOrderWithinTheLimits) {
  struct Case {
    const char* name;
    std::vector<uint64_t> files;
    messageLimits limits;
    Messages want;
    std::vector<messagePlan::tooLarge> too_large = {};
  };
  // Every frame is 100 bytes.
  const Case cases[] = {
      {"nothing to send", {}, {300, 2}, {}},
      {"no limit: all in one", {5, 1000000, 0, 7}, {0, 0}, {{0, 1, 2, 3}}},
      {"one file", {200}, {300, 0}, {{0}}},
      {"size limit, exact fits included",
       {50, 100, 60, 150, 40, 200},
       {300, 0},
       {{0, 1}, {2}, {3, 4}, {5}}},
      {"files limit alone", {1, 2, 3, 4, 5}, {0, 2}, {{0, 1}, {2, 3}, {4}}},
      {"one file per message", {1, 2, 3}, {0, 1}, {{0}, {1}, {2}}},
      {"size before files, then files before size",
       {150, 60, 10, 10, 10},
       {300, 3},
       {{0}, {1, 2, 3}, {4}}},
      {"empty files count against the files limit", {0, 0, 0}, {300, 2}, {{0, 1}, {2}}},
      {"a file too large alone is left out, the others go together",
       {50, 201, 50},
       {300, 0},
       {{0, 2}},
       {{1, 301}}},
      {"too large first and last", {400, 10, 10, 400}, {300, 0}, {{1, 2}}, {{0, 500}, {3, 500}}},
      {"too large between full messages",
       {150, 150, 1000, 150},
       {300, 0},
       {{0}, {1}, {3}},
       {{2, 1100}}},
      {"every file too large", {201, 5000}, {300, 1}, {}, {{0, 301}, {1, 5100}}},
      {"a frame alone over the limit", {0, 1}, {99, 0}, {}, {{0, 100}, {1, 101}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const messagePlan plan = planMessages(c.files, c.limits, Flat(100));
    EXPECT_EQ(plan.messages, c.want);
    ASSERT_EQ(plan.too_large.size(), c.too_large.size());
    for (size_t i = 0; i < c.too_large.size(); ++i) {
      EXPECT_EQ(plan.too_large[i].file, c.too_large[i].file);
      EXPECT_EQ(plan.too_large[i].size, c.too_large[i].size);
    }
    ExpectConsistent(c.files, c.limits, Flat(100), plan);
  }
}

// The frame of message k of n depends on n, which is known only once the
// files are split: the plan's sizes and limits hold for the number of
// messages it ends with.
TEST(PlanMessages, SettlesOnTheNumberOfMessages) {
  struct Case {
    const char* name;
    std::vector<uint64_t> files;
    messageLimits limits;
    std::optional<Messages> want;  // when only one plan is right
  };
  const Case cases[] = {
      {"two files that fit one message without a count", {450, 450}, {1000, 0}, Messages{{0, 1}}},
      // Alone, the pair fits one message: 9 messages. As "(k/9)" it does not,
      // which makes 10; and as "(10/10)" the last file only just fits.
      {"nine messages become ten",
       {450, 450, 800, 800, 800, 800, 800, 800, 800, 896},
       {1000, 0},
       Messages{{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}}},
      // As "(k/9)" the pair splits, which makes 10 messages; as "(k/10)" the
      // 898-byte file no longer fits, which leaves 9: the count must not
      // swing between the two for ever.
      {"ten messages drop back to nine",
       {450, 450, 898, 800, 800, 800, 800, 800, 800, 800},
       {1000, 0},
       std::nullopt},
      // Three messages at first; as "(k/3)" the large files no longer fit
      // and one message is left, which says no "(1/3)".
      {"several messages drop back to one", {900, 900, 10}, {1000, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const messagePlan plan = planMessages(c.files, c.limits, Counting);
    if (c.want) {
      EXPECT_EQ(plan.messages, *c.want);
    }
    ExpectConsistent(c.files, c.limits, Counting, plan);
  }
}

// A signed or encrypted message is no sum of its parts (base64 alone adds a
// third): the split measures each candidate message as it would be sent,
// and the plan's sizes are those.
TEST(PlanMessages, MeasuresMessagesAsSent) {
  // Roughly an encrypted message: base64 of the composition and some DER.
  const sentSize sent = [](size_t, size_t, uint64_t composed) { return composed * 4 / 3 + 500; };
  const std::vector<uint64_t> files = {300, 300, 300, 2000, 10};
  const messageLimits limits{1500, 0};
  const messagePlan plan = planMessages(files, limits, Flat(100), sent);
  // 100 + 300 + 300 = 700 composed is 1433 sent; a third file would be 1833.
  EXPECT_EQ(plan.messages, (Messages{{0, 1}, {2, 4}}));
  EXPECT_EQ(plan.sizes, (std::vector<uint64_t>{1433, 1046}));
  ASSERT_EQ(plan.too_large.size(), 1u);
  EXPECT_EQ(plan.too_large[0].file, 3u);
  EXPECT_EQ(plan.too_large[0].size, 3300u);
}

// Files that travel together in one archive: the message is measured on
// the files' total and count, not as a sum of attachments. Here the archive
// costs 100 bytes of its own plus 10 per file, and goes base64 (4 bytes for
// every 3, rounded up), so what a file adds depends on the files beside it.
TEST(PlanMessages, MeasuresFilesThatShareOneAttachment) {
  const messageSize archive = [](size_t k, size_t n, uint64_t files, size_t count) {
    return Counting(k, n) + (100 + 10 * count + files + 2) / 3 * 4;
  };
  const std::vector<uint64_t> files = {200, 200, 200, 200, 2000, 100};
  const messagePlan plan = planMessagesSized(files, {800, 0}, archive);
  // As message k of 3: 2 files take 102 + (120 + 400 + 2) / 3 * 4 = 798
  // bytes, 3 files 102 + 976 = 1078.
  EXPECT_EQ(plan.messages, (Messages{{0, 1}, {2, 3}, {5}}));
  EXPECT_EQ(plan.sizes, (std::vector<uint64_t>{798, 798, 102 + 280}));
  ASSERT_EQ(plan.too_large.size(), 1u);
  EXPECT_EQ(plan.too_large[0].file, 4u);
  EXPECT_EQ(plan.too_large[0].size, archive(3, 3, 2000, 1));
}

}  // namespace
}  // namespace larkpost::run
