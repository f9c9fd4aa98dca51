#include "run/message_sizes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_client.h"

namespace larkpost::run {
namespace {

// Postfix counts about 1 KB of its own against message_size_limit: below
// 128 KiB the room kept is 2 KiB, then a sixty-fourth, at most 4 KiB; and a
// limit smaller than the room still leaves a message a byte.
TEST(SizeLimit, KeepsRoomForTheServersTraceFields) {
  struct Case {
    uint64_t server, own;
    uint64_t headroom, for_messages;
    std::string refusal;
  };
  const Case cases[] = {
      {0, 0, 0, 0, ", of which 0 are kept for the servers' trace fields"},
      {1000, 0, 999, 1,
       "the server accepts at most 1,000 (SIZE), of which 999 are kept for the servers' trace "
       "fields"},
      {0, 7551, 2048, 5503,
       "mail.max_message_size is 7,551, of which 2,048 are kept for the servers' trace fields"},
      {20000, 50000, 2048, 17952,
       "the server accepts at most 20,000 (SIZE), of which 2,048 are kept for the servers' trace "
       "fields"},
      {50000, 20000, 2048, 17952,
       "mail.max_message_size is 20,000, of which 2,048 are kept for the servers' trace fields"},
      {200000, 0, 3125, 196875,
       "the server accepts at most 200,000 (SIZE), of which 3,125 are kept for the servers' trace "
       "fields"},
      {1000000, 1000000, 4096, 995904,
       "the server accepts at most 1,000,000 (SIZE), of which 4,096 are kept for the servers' "
       "trace fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    const sizeLimit limit = limitOf(c.server, c.own);
    EXPECT_EQ(limit.headroom(), c.headroom);
    EXPECT_EQ(limit.forMessages(), c.for_messages);
    EXPECT_EQ(limit.refusal(), c.refusal);
  }
}

// Planning many files into many messages measures each shape of frame once
// (the subject's "(k/n)" changes only with the digits of k and n), never
// once per file or per message.
TEST(MessageMeasure, MeasuresEachShapeOfFrameOnce) {
  config::appConfig config;
  config.Mail.Subject = "Daily export";
  testing::FakeClient client;
  messageMeasure measure(config, client);
  const std::vector<uint64_t> sizes(5000, 100);
  // About ten files a message: some 500 messages, k of one to three digits.
  const messagePlan plan = planMessagesSized(sizes, {.size = 1200}, measure.asFunction());
  ASSERT_GT(plan.messages.size(), 100u);
  EXPECT_LE(client.frames_measured, 8);
  // Each size is the fake's exact model: frame, subject with " (k/n)", files.
  for (size_t m = 0; m < plan.messages.size(); ++m) {
    const std::string subject = "Daily export (" + std::to_string(m + 1) + "/" +
                                std::to_string(plan.messages.size()) + ")";
    uint64_t want = testing::FakeClient::kFrameSize + subject.size() + 1;
    for (size_t file : plan.messages[m]) want += sizes[file];
    EXPECT_EQ(plan.sizes[m], want) << m;
  }
}

}  // namespace
}  // namespace larkpost::run
