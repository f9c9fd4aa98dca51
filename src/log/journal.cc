#include "log/journal.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string_view>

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

}  // namespace larkpost::log
