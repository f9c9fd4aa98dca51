// Splitting the files of a run into messages that fit the limits.
#include "run/message_plan.h"

namespace larkpost::run {
namespace {

size_t digitsOf(size_t n) {
  size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

uint64_t sentAs(const sentSize& sent, size_t k, size_t n, uint64_t composed) {
  return sent ? sent(k, n, composed) : composed;
}

// Whether messages counted as `a` and as `b` have the same frames.
bool sameFrames(size_t a, size_t b) {
  if (a <= 1 || b <= 1) return a <= 1 && b <= 1;
  return digitsOf(a) == digitsOf(b);
}

// One split, with every message measured as message k of `n`; the sizes
// are the caller's to fill.
messagePlan split(std::span<const uint64_t> file_sizes, const messageLimits& limits,
                  const messageSize& size, size_t n) {
  messagePlan plan;
  std::vector<size_t> current;
  uint64_t files = 0;  // the sizes of the files in `current`, added up
  auto fits = [&](uint64_t bytes) { return limits.size == 0 || bytes <= limits.size; };
  for (size_t i = 0; i < file_sizes.size(); ++i) {
    const uint64_t file = file_sizes[i];
    // A file no message can carry is left out before it closes the message
    // being filled, so the files on either side of it still go together.
    const uint64_t alone = size(plan.messages.size() + (current.empty() ? 1 : 2), n, file, 1);
    if (!fits(alone)) {
      plan.too_large.push_back({i, alone});
      continue;
    }
    const bool room = limits.files == 0 || current.size() < limits.files;
    if (!current.empty() &&
        (!room || !fits(size(plan.messages.size() + 1, n, files + file, current.size() + 1)))) {
      // A plan over many files keeps each message no larger than it is.
      current.shrink_to_fit();
      plan.messages.push_back(std::move(current));
      current.clear();
      files = 0;
    }
    current.push_back(i);
    files += file;
  }
  if (!current.empty()) {
    current.shrink_to_fit();
    plan.messages.push_back(std::move(current));
  }
  return plan;
}

}  // namespace

messagePlan planMessages(std::span<const uint64_t> file_sizes, const messageLimits& limits,
                         const frameSize& frame, const sentSize& sent) {
  return planMessagesSized(file_sizes, limits,
                           [&frame, &sent](size_t k, size_t n, uint64_t files, size_t) {
                             return sentAs(sent, k, n, frame(k, n) + files);
                           });
}

messagePlan planMessagesSized(std::span<const uint64_t> file_sizes, const messageLimits& limits,
                              const messageSize& size) {
  // A longer frame never lets a message take more files, but it can leave a
  // file out, so a split made for n messages may end with more or with
  // fewer. The split is made again only when the count grew into frames of
  // its own (from one message to several, or to more digits): n then only
  // grows, and settles within a few rounds. A plan that ends with fewer
  // messages than it was made for is kept, since its frames only shrink.
  size_t assumed = 1;
  messagePlan plan = split(file_sizes, limits, size, assumed);
  while (plan.messages.size() > assumed && !sameFrames(plan.messages.size(), assumed)) {
    assumed = plan.messages.size();
    plan = messagePlan{};  // not held while the next split is made
    plan = split(file_sizes, limits, size, assumed);
  }
  // Each size as the message is sent: as message k of the plan's own count.
  const size_t n = plan.messages.size();
  plan.sizes.resize(n);
  for (size_t k = 0; k < n; ++k) {
    uint64_t files = 0;
    for (size_t i : plan.messages[k]) files += file_sizes[i];
    plan.sizes[k] = size(k + 1, n, files, plan.messages[k].size());
  }
  return plan;
}

}  // namespace larkpost::run
