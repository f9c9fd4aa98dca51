// The command line: the flags record, its parser and the usage text.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace larkpost::app {

/// The values taken from the command line. Member order and names show in
/// the -debug line.
struct Flags {
  bool debug = false;
  bool version = false;
  std::string configPath = "config.json";
  std::string logPath;
  bool check = false;   // connect and log in, then quit: nothing sent
  bool dryRun = false;  // show the run's plan without connecting
};

/// {debug:true version:false configPath:config.json logPath: check:false dryRun:false}
std::string FormatFlags(const Flags& flags);

/// The usage text for invocation name `program`: a first line, then each flag
/// in ascending byte order of its name with its help text.
std::string UsageText(std::string_view program);

/// What parsing the command line gave.
struct FlagsParse {
  enum class Outcome {
    kOk,     // `flags` holds the values
    kHelp,   // -h or -help was given
    kError,  // `error` holds the failure's text
  };
  Outcome outcome = Outcome::kOk;
  Flags flags;
  std::string error;
};

/// Parses `args` (the arguments after the program name). Flags take one or two
/// dashes; "-name=value" gives a value; a boolean never takes the next
/// argument; a text flag without "=" takes the next argument whatever it
/// holds; "--" or the first argument that is not a flag ends parsing.
FlagsParse ParseFlags(std::span<const std::string_view> args);

}  // namespace larkpost::app
