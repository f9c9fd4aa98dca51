// planMessages: how the files of a run go into messages that each fit the
// server's size limit and the open-file room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace larkpost::run {

/// What bounds one message: its exact size in bytes and how many files it
/// may hold (both 0: no bound).
struct messageLimits {
  uint64_t size = 0;
  size_t files = 0;
};

/// The files of a run, by their index in the list given to planMessages,
/// in consecutive messages.
struct messagePlan {
  struct tooLarge {
    size_t file = 0;
    uint64_t size = 0;  // the size of a message carrying this file alone
  };
  std::vector<std::vector<size_t>> messages;  // in order; each keeps the files' order
  std::vector<uint64_t> sizes;                // of each message
  std::vector<tooLarge> too_large;            // files no message can carry
};

/// The bytes of message `k` of `n` (counted from 1) without its files; n is
/// 1 when the files go in one message.
using frameSize = std::function<uint64_t(size_t k, size_t n)>;

/// The bytes sent for message `k` of `n` whose composition (its frame and
/// its files' sizes) takes `composed` bytes; empty: `composed` itself. A
/// signed or encrypted message is no plain sum of its parts.
using sentSize = std::function<uint64_t(size_t k, size_t n, uint64_t composed)>;

/// The bytes of message `k` of `n` carrying `count` files whose sizes add up
/// to `files`, for files that are not attached one by one (all of a
/// message's files in one archive).
using messageSize = std::function<uint64_t(size_t k, size_t n, uint64_t files, size_t count)>;

/// Splits the files whose sizes in a message are `file_sizes` (in listing
/// order) into consecutive messages: each message takes the next file while
/// its size, sent(k, n, frame(k, n) plus the sizes of its files), stays within
/// `limits.size` and its files within `limits.files`. A file whose message
/// would exceed the size limit even with it alone is left out, and the files
/// around it go on as if it were not there. The frame may depend on k and n
/// (a subject that says "(k/n)"), so the split is made again until n
/// settles; each size in the plan is measured as message k of the plan's own
/// number of messages. Without a binding limit every file goes into one
/// message.
/// REQUIRES: frame(k, n) and sent(k, n, c) depend on n only through
/// whether n is above 1 and its number of digits, and never shrink as n
/// grows; sent never shrinks as c grows.
messagePlan planMessages(std::span<const uint64_t> file_sizes, const messageLimits& limits,
                         const frameSize& frame, const sentSize& sent = {});

/// planMessages with a message measured as `size` says rather than as its
/// frame plus its files' sizes.
/// REQUIRES: size(k, n, files, count) depends on n as frame does above, and
/// never shrinks as files or count grows.
messagePlan planMessagesSized(std::span<const uint64_t> file_sizes, const messageLimits& limits,
                              const messageSize& size);

}  // namespace larkpost::run
