// RunBinary: runs the built larkpost binary and captures what it did.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace larkpost::testing {

struct BinaryRun {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;       // standard output
  std::string err;       // standard error
};

struct BinaryOptions {
  std::string cwd;               // working folder; empty: the test's own
  std::vector<std::string> env;  // extra NAME=value entries
  bool close_stdout = false;     // start with standard output closed
  bool broken_stdout = false;    // standard output is a pipe nobody reads
  /// When set, the soft and hard limits of open files the binary starts with.
  std::optional<std::pair<uint64_t, uint64_t>> open_files;
  /// When set, called with the process's id once it was started.
  std::function<void(pid_t)> started;
};

/// Runs the larkpost binary with `args` (the program name is added) and waits
/// for it.
BinaryRun RunBinary(const std::vector<std::string>& args, const BinaryOptions& options = {});

/// Runs the program at `path` with `args` (its own path is added as argv[0])
/// and waits for it.
BinaryRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                     const BinaryOptions& options = {});

/// The path of the built larkpost binary.
std::string BinaryPath();

}  // namespace larkpost::testing
