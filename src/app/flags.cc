/*
 * Parses the command line into a Flags record through the table kFlags, which ties each flag name
 * to a member of Flags by pointer-to-member. ParseFlags finds each argument's entry with FindFlag
 * and writes the value through that pointer. UsageText sorts pointers to the table entries by name
 * and takes its default values from a default-constructed Flags. FormatFlags prints the record for
 * the -debug line and for tests.
 */
#include "app/flags.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "base/quoted.h"

namespace larkpost::app {
namespace {

// One command-line flag: its name, kind, help text and where its value goes.
struct FlagDef {
  // is_bool decides which member pointer is set. The other one is nullptr in every entry.
  std::string_view name;
  bool is_bool;
  std::string_view help;
  bool Flags::*bool_member;
  std::string Flags::*text_member;
};

// In registration order.
constexpr FlagDef kFlags[] = {
    {"debug", true, "enable debug logging", &Flags::debug, nullptr},
    {"version", true, "print version and exit", &Flags::version, nullptr},
    {"config", false, "configuration file path (required)", nullptr, &Flags::configPath},
    {"log", false, "log file path", nullptr, &Flags::logPath},
    {"check", true, "connect and log in as configured, then quit: send nothing, touch no file",
     &Flags::check, nullptr},
    {"dry-run", true,
     "show what a run would send and do with each file, without connecting (with -check: "
     "connect and log in too, for the server's size limit)",
     &Flags::dryRun, nullptr},
};

// Linear search with exact, case-sensitive matching, so "-Debug" is not found.
const FlagDef* FindFlag(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The boolean spellings the command line accepts.
bool ParseBool(std::string_view text, bool* out) {
  // Only these twelve spellings are accepted. "yes" and an empty value fail.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
    *out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
    *out = false;
    return true;
  }
  return false;
}

// The returned flags stay at their defaults. Callers check outcome first.
FlagsParse Fail(std::string error) {
  FlagsParse p;
  p.outcome = FlagsParse::Outcome::kError;
  p.error = std::move(error);
  return p;
}

}  // namespace

std::string FormatFlags(const Flags& flags) {
  // Doubled braces are fmt's escape for literal braces.
  return fmt::format("{{debug:{} version:{} configPath:{} logPath:{} check:{} dryRun:{}}}",
                     flags.debug, flags.version, flags.configPath, flags.logPath, flags.check,
                     flags.dryRun);
}

std::string UsageText(std::string_view program) {
  // The defaults come from the member initializers of Flags. Only configPath is non-empty, so only
  // -config shows "(default ...)".
  const Flags defaults;
  std::vector<const FlagDef*> sorted;
  for (const FlagDef& f : kFlags) sorted.push_back(&f);
  // Byte order puts "debug" before "dry-run", since 'e' sorts before 'r'.
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagDef* a, const FlagDef* b) { return a->name < b->name; });

  std::string out = fmt::format("Usage of {}:\n", program);
  for (const FlagDef* f : sorted) {
    std::string entry = fmt::format("  -{}", f->name);
    if (!f->is_bool) entry += " string";
    // An entry of at most 4 bytes ("  -x", a one-letter bool) keeps its help on the same line.
    // Every current name is longer, so its help goes on an indented next line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    // A newline inside help text gets the continuation indent again.
    for (char c : f->help) {
      entry.push_back(c);
      if (c == '\n') entry += "    \t";
    }
    if (!f->is_bool && !(defaults.*(f->text_member)).empty()) {
      entry += fmt::format(" (default {})", base::quoted(defaults.*(f->text_member)));
    } else if (f->is_bool && defaults.*(f->bool_member)) {
      entry += " (default true)";
    }
    out += entry;
    out += '\n';
  }
  return out;
}

FlagsParse ParseFlags(std::span<const std::string_view> args) {
  FlagsParse result;
  Flags& flags = result.flags;
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // A lone "-" or a non-dash argument stops parsing without being consumed.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag ends parsing
    ++i;
    // "--" is consumed and then stops parsing.
    if (arg == "--") break;
    std::string_view rest = arg.substr(arg[1] == '-' ? 2 : 1);
    // "---debug" leaves "-debug", and "-=x" leaves "=x". Both are rejected here.
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
      return Fail(fmt::format("bad flag syntax: {}", arg));
    }
    std::string_view name = rest;
    std::string_view value;
    bool has_value = false;
    // The split happens at the first '=', so "-config=a=b" sets "a=b".
    if (size_t eq = rest.find('='); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
      has_value = true;
    }
    const FlagDef* def = FindFlag(name);
    if (def == nullptr) {
      // Help is recognised only after the table lookup fails, so "--help=yes" still means help.
      if (name == "help" || name == "h") {
        result.outcome = FlagsParse::Outcome::kHelp;
        return result;
      }
      return Fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (def->is_bool) {
      // A bare boolean means true.
      bool b = true;
      if (has_value && !ParseBool(value, &b)) {
        return Fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                base::quoted(value), name));
      }
      flags.*(def->bool_member) = b;
      // A boolean never consumes the next argument, so in "-debug false" the "false" ends parsing.
      continue;
    }
    if (!has_value) {
      if (i == args.size()) return Fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it holds, even "-debug" or "".
      value = args[i++];
    }
    flags.*(def->text_member) = std::string(value);
  }
  return result;
}

}  // namespace larkpost::app
