// Fuzz target: the record of accepted files, read back. The input is the
// whole record file, as a crash, a full disk or a stray write may have left
// it. The invariants:
// - reading it returns, and nothing crashes;
// - every line ending in a line end is visited once, in order, numbered from
//   1, and so is a last line without one;
// - a line read as an entry is one the record would write again the same
//   way: written, it reads back to an entry written identically; its token
//   is 16 hex digits, and an accepted file has a name of the source folder
//   itself (no slash, not "." or ".."), a copy an absolute folder;
// - a written line cut anywhere never reads as an entry: a line cut short is
//   never taken for another.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/fuzz_check.h"
#include "run/accepted_record.h"

namespace larkpost::fuzz {
namespace {

// One state folder for the process: the record is rewritten for each input.
const std::string& StateFolder() {
  static const std::string folder = [] {
    char path[] = "/tmp/larkpost-record-fuzz-XXXXXX";
    if (::mkdtemp(path) == nullptr) std::abort();
    return std::string(path);
  }();
  return folder;
}

size_t LinesIn(std::string_view text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

void CheckEntry(const run::recordEntry& entry) {
  FUZZ_CHECK(entry.token.size() == 16 &&
                 entry.token.find_first_not_of("0123456789abcdef") == std::string::npos,
             entry.token);
  if (entry.kind == run::recordEntry::Kind::kAccepted) {
    FUZZ_CHECK(!entry.name.empty() && entry.name.find('/') == std::string::npos &&
                   entry.name != "." && entry.name != "..",
               entry.name);
  } else {
    FUZZ_CHECK(entry.folder.starts_with('/'), entry.folder);
    FUZZ_CHECK(!entry.target.empty(), "a copy without a target");
  }
  const std::string written = run::formatRecordLine(entry);
  FUZZ_CHECK(written.find('\n') == std::string::npos, written);
  run::recordEntry again;
  FUZZ_CHECK(run::parseRecordLine(written, &again), written);
  FUZZ_CHECK(run::formatRecordLine(again) == written, written);
  for (size_t cut = 0; cut < written.size(); ++cut) {
    run::recordEntry partial;
    FUZZ_CHECK(!run::parseRecordLine(std::string_view(written).substr(0, cut), &partial),
               written.substr(0, cut));
  }
}

}  // namespace
}  // namespace larkpost::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkpost;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  struct stat folder {};
  folder.st_dev = 1;
  folder.st_ino = 2;
  const std::string path = fuzz::StateFolder() + "/accepted-1-2";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0, path);
    FUZZ_CHECK(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), path);
    ::close(fd);
  }
  base::Result<run::acceptedRecord> record = run::acceptedRecord::Open(fuzz::StateFolder(), folder);
  FUZZ_CHECK(record.ok(), record.ok() ? "" : record.error().message());
  size_t visited = 0;
  base::Status scanned = record->Scan([&visited](size_t number, const run::recordEntry* entry) {
    ++visited;
    FUZZ_CHECK(number == visited, fmt::format("line {} visited as {}", visited, number));
    if (entry != nullptr) fuzz::CheckEntry(*entry);
  });
  FUZZ_CHECK(scanned.ok(), scanned.message());
  FUZZ_CHECK(visited == fuzz::LinesIn(text), fmt::format("{} lines visited", visited));
  return 0;
}
