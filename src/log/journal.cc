#include "log/journal.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace larkpost::log {
namespace {

// Reads one unsigned decimal number at the front of `text` and removes it.
// from_chars takes neither a sign nor blanks for an unsigned type, and
// reports a number past 64 bits as out of range.
bool TakeNumber(std::string_view& text, uint64_t& value) {
  const char* end = text.data() + text.size();
  auto [next, err] = std::from_chars(text.data(), end, value);
  if (err != std::errc()) return false;
  text.remove_prefix(static_cast<size_t>(next - text.data()));
  return true;
}

// The syslog priority (sd-daemon(3): SD_DEBUG 7, SD_INFO 6, SD_WARNING 4,
// SD_ERR 3) of a line at `lv`, by the band of values between the named
// levels, as level::Includes compares them.
std::optional<char> SyslogPriority(const Level& lv) {
  auto* known = dynamic_cast<const level*>(&lv);
  if (known == nullptr) return std::nullopt;
  if (known->value() < kInfo.value()) return '7';
  if (known->value() < kWarning.value()) return '6';
  if (known->value() < kError.value()) return '4';
  return '3';
}

}  // namespace

bool IsJournalStream(const char* journal_stream, dev_t dev, ino_t ino) {
  if (journal_stream == nullptr) return false;
  std::string_view text = journal_stream;
  uint64_t stream_dev = 0;
  uint64_t stream_ino = 0;
  if (!TakeNumber(text, stream_dev)) return false;
  if (text.empty() || text.front() != ':') return false;
  text.remove_prefix(1);
  if (!TakeNumber(text, stream_ino) || !text.empty()) return false;
  return stream_dev == static_cast<uint64_t>(dev) && stream_ino == static_cast<uint64_t>(ino);
}

bool FdIsJournal(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return IsJournalStream(::getenv("JOURNAL_STREAM"), st.st_dev, st.st_ino);
}

bool StdoutIsJournal() { return FdIsJournal(STDOUT_FILENO); }

base::Status JournalPriorityWriter::Write(std::string_view data) {
  const Level* lv = std::exchange(next_, nullptr);
  std::optional<char> priority = lv != nullptr ? SyslogPriority(*lv) : std::nullopt;
  if (!priority) return out_->Write(data);

  // journald takes each line of the stream as an entry of its own, so a
  // message the format breaks over lines needs the prefix on each; an empty
  // line carries nothing to rank.
  const char prefix[] = {'<', *priority, '>'};
  std::string prefixed;
  prefixed.reserve(data.size() + sizeof(prefix));
  while (!data.empty()) {
    size_t end = data.find('\n');
    end = end == std::string_view::npos ? data.size() : end + 1;
    if (data.front() != '\n') prefixed.append(prefix, sizeof(prefix));
    prefixed.append(data.substr(0, end));
    data.remove_prefix(end);
  }
  return out_->Write(prefixed);
}

}  // namespace larkpost::log
