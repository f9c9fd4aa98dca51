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

// One split, with every frame measured as message k of `n`.
messagePlan split(std::span<const uint64_t> file_sizes, const messageLimits& limits,
                  const frameSize& frame, size_t n) {
  messagePlan plan;
  std::vector<size_t> current;
  uint64_t size = frame(1, n);
  auto fits = [&](uint64_t bytes) { return limits.size == 0 || bytes <= limits.size; };
  for (size_t i = 0; i < file_sizes.size(); ++i) {
    const uint64_t file = file_sizes[i];
    const bool room = limits.files == 0 || current.size() < limits.files;
    if (!current.empty() && (!room || !fits(size + file))) {
      plan.messages.push_back(std::move(current));
      plan.sizes.push_back(size);
      current.clear();
      size = frame(plan.messages.size() + 1, n);
    }
    if (!fits(size + file)) {
      plan.too_large.push_back({i, size + file});
      continue;
    }
    current.push_back(i);
    size += file;
  }
  if (!current.empty()) {
    plan.messages.push_back(std::move(current));
    plan.sizes.push_back(size);
  }
  return plan;
}

}  // namespace

messagePlan planMessages(std::span<const uint64_t> file_sizes, const messageLimits& limits,
                         const frameSize& frame) {
  messagePlan plan = split(file_sizes, limits, frame, 1);
  // A longer frame (a subject that counts more messages) never lets a
  // message take more files, so n only grows from one split to the next,
  // and frames depend on n only through its digits: a few rounds settle it.
  for (size_t assumed = 1; plan.messages.size() > 1;) {
    const size_t n = plan.messages.size();
    if (assumed > 1 && digitsOf(n) == digitsOf(assumed)) break;
    assumed = n;
    plan = split(file_sizes, limits, frame, assumed);
  }
  return plan;
}

}  // namespace larkpost::run
