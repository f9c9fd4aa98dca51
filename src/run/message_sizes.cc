// The size limit of a run's messages and the measure of a message before it
// is prepared.
#include "run/message_sizes.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "run/attachments.h"
#include "run/mailing.h"
#include "run/open_files.h"

namespace larkpost::run {
namespace {

size_t digitsOf(size_t n) {
  size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

}  // namespace

uint64_t sizeLimit::headroom() const {
  // Postfix counts its Received: field and the envelope records of its
  // queue file against message_size_limit, about 1 KB at a first hop; a
  // limit of 20,000 bytes with a sixty-fourth (312 bytes) free had the
  // third of four messages refused with 552 after its upload. A message
  // refused so would be refused again on every later run.
  const uint64_t room = std::clamp<uint64_t>(bytes / 64, 2048, 4096);
  // A limit below the room leaves a message at least a byte, so that the
  // refusal names the limit rather than a message of no size.
  return std::min(room, bytes > 0 ? bytes - 1 : 0);
}

uint64_t sizeLimit::forMessages() const { return bytes == 0 ? 0 : bytes - headroom(); }

std::string sizeLimit::refusal() const {
  return fmt::format("{}, of which {} are kept for the servers' trace fields", source,
                     base::WithThousands(headroom()));
}

sizeLimit limitOf(uint64_t server, uint64_t own) {
  if (server > 0 && (own == 0 || server <= own)) {
    return {server, fmt::format("the server accepts at most {} (SIZE)", base::WithThousands(server))};
  }
  if (own > 0) return {own, fmt::format("mail.max_message_size is {}", base::WithThousands(own))};
  return {};
}

size_t fileRoom() {
  std::optional<openFileRoom> room = currentOpenFileRoom();
  if (!room) return 0;
  return static_cast<size_t>(std::max<uint64_t>(room->free, 1));
}

messageMeasure::messageMeasure(const config::appConfig& config, smtp::Client& client)
    : config_(config), client_(client) {
  composed_ = messageSizeFor(config_.Files, client_,
                             [this](size_t k, size_t n) { return shapeOf(k, n).frame; });
}

const messageMeasure::shape& messageMeasure::shapeOf(size_t k, size_t n) {
  // One message has no " (k/n)"; several differ only in its digits.
  const std::pair<size_t, size_t> key =
      n > 1 ? std::pair(digitsOf(k), digitsOf(n)) : std::pair<size_t, size_t>(0, 0);
  auto found = shapes_.find(key);
  if (found != shapes_.end()) return found->second;
  const smtp::Mail mail = mailFor(config_.Mail, k, n);
  shape measured{client_.FrameSize(mail, true), client_.SentSizer(mail)};
  return shapes_.emplace(key, std::move(measured)).first->second;
}

uint64_t messageMeasure::operator()(size_t k, size_t n, uint64_t files, size_t count) {
  const uint64_t composed = composed_(k, n, files, count);
  return shapeOf(k, n).sent(composed);
}

uint64_t messageMeasure::withoutFiles() {
  return client_.SentSizer(config_.Mail)(client_.FrameSize(config_.Mail, false));
}

}  // namespace larkpost::run
