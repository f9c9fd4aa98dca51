// Fuzz target: the command-line parser. The input, split at NUL bytes, is an
// argument vector (program name first). ParseFlags must give one of its three
// outcomes with a consistent record; a parsed record written back as
// "-name=value" arguments must parse to the same record; and the usage text
// and the record's text form must come out whole for any program name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/flags.h"
#include "fuzz/fuzz_check.h"

namespace larkpost::fuzz {
namespace {

using app::Flags;
using app::FlagsParse;

std::vector<std::string_view> SplitAtNul(std::string_view input) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t nul = input.find('\0');
    parts.push_back(input.substr(0, nul));
    if (nul == std::string_view::npos) return parts;
    input.remove_prefix(nul + 1);
  }
}

bool SameFlags(const Flags& a, const Flags& b) {
  return a.debug == b.debug && a.version == b.version && a.configPath == b.configPath &&
         a.logPath == b.logPath && a.check == b.check && a.dryRun == b.dryRun;
}

bool StartsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

size_t Count(std::string_view text, char c) {
  size_t n = 0;
  for (char x : text) n += x == c;
  return n;
}

}  // namespace
}  // namespace larkpost::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace larkpost::fuzz;
  using larkpost::app::FormatFlags;
  using larkpost::app::ParseFlags;
  using larkpost::app::UsageText;

  const std::vector<std::string_view> argv =
      SplitAtNul(std::string_view(reinterpret_cast<const char*>(bytes), size));
  const std::string_view program = argv.front();
  const std::vector<std::string_view> args(argv.begin() + 1, argv.end());

  const FlagsParse parsed = ParseFlags(args);
  switch (parsed.outcome) {
    case FlagsParse::Outcome::kOk:
    case FlagsParse::Outcome::kHelp:
      FUZZ_CHECK(parsed.error.empty(), parsed.error);
      break;
    case FlagsParse::Outcome::kError:
      FUZZ_CHECK(
          StartsWithAny(parsed.error, {"bad flag syntax: ", "flag provided but not defined: -",
                                       "invalid boolean value ", "flag needs an argument: -"}),
          parsed.error);
      break;
    default:
      FUZZ_CHECK(false, "unknown outcome");
  }

  if (parsed.outcome == FlagsParse::Outcome::kOk) {
    // The record, written back in the "=" form, parses to itself: a value
    // holding '=', blanks, dashes or any byte passes through unchanged.
    const Flags& f = parsed.flags;
    const std::string again[] = {
        fmt::format("-debug={}", f.debug),
        fmt::format("--version={}", f.version),
        "-config=" + f.configPath,
        "--log=" + f.logPath,
        fmt::format("-check={}", f.check),
        fmt::format("--dry-run={}", f.dryRun),
    };
    const std::vector<std::string_view> again_args(std::begin(again), std::end(again));
    const FlagsParse reparsed = ParseFlags(again_args);
    FUZZ_CHECK(reparsed.outcome == FlagsParse::Outcome::kOk, reparsed.error);
    FUZZ_CHECK(SameFlags(reparsed.flags, f), FormatFlags(reparsed.flags) + " vs " + FormatFlags(f));

    const std::string text = FormatFlags(f);
    FUZZ_CHECK(text.starts_with("{debug:") && text.ends_with("}"), text);
    FUZZ_CHECK(text.find(f.configPath) != std::string::npos, text);
  }

  const std::string usage = UsageText(program);
  FUZZ_CHECK(usage.starts_with(fmt::format("Usage of {}:\n", program)), usage);
  // The first line, then two lines for each of the six flags.
  FUZZ_CHECK(Count(usage, '\n') == 13 + Count(program, '\n'), usage);
  return 0;
}
