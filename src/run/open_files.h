// The open-file limit: raised at start-up, and checked before a run opens
// its matched files, which are all open at once while the mail is sent.
#pragma once

#include <cstdint>
#include <optional>

namespace larkpost::run {

/// Raises the soft limit of open files (RLIMIT_NOFILE) to the hard limit.
/// A failure leaves the limit as it was; the run's own check reports what
/// that means.
void raiseOpenFileLimit();

/// How many files the process can still open at once.
struct openFileRoom {
  uint64_t limit = 0;  // the soft limit of open files
  uint64_t free = 0;   // files that may still be opened, some kept back for the
                       // connection and the files read while sending
};

/// The room left now; nullopt when the number of open files is not limited.
std::optional<openFileRoom> currentOpenFileRoom();

}  // namespace larkpost::run
