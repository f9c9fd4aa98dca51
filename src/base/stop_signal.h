// Stop signals: SIGTERM, SIGINT and SIGHUP ask the process to end after the
// step in progress, instead of killing it in the middle of one.
//
// A signal is a property of the whole process, so this is the one place that
// keeps process-wide state: the first stop signal received, and a pipe that
// turns readable when it comes (the self-pipe trick), so that a wait in
// poll(2) ends at once, whenever the signal arrives, even just before the
// wait starts.
#pragma once

#include <string>

#include "base/status.h"

namespace larkpost::base {

/// Installs handlers for SIGTERM, SIGINT and SIGHUP. Each records the first
/// stop signal (StopSignal) and makes StopFd() readable; none ends the
/// process. The handlers are installed with SA_RESTART: a system call they
/// interrupt resumes where it was (a read, a copy, an fsync run to their
/// end), and waits that must end learn of the signal through StopFd(). A
/// further signal changes nothing. Call once, before anything waits. Fails
/// with the system's reason; the default actions stay then.
Status InstallStopHandlers();

/// The first stop signal received since InstallStopHandlers (SIGTERM,
/// SIGINT or SIGHUP); 0 while none came, and always without handlers.
int StopSignal();

/// A descriptor that polls readable (POLLIN) from the first stop signal on,
/// and stays so; -1 without handlers. Only for poll(2); never read it.
int StopFd();

/// "SIGTERM", "SIGINT", "SIGHUP"; "signal <n>" for any other number.
std::string SignalName(int signal);

}  // namespace larkpost::base
