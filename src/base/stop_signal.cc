// Stop signals: handlers that only take note, and the self-pipe that wakes
// the waits.
#include "base/stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

namespace larkpost::base {
namespace {

// Written by the handlers, read by the run: lock-free atomics are safe in a
// signal handler. The pipe's ends are set once, before the handlers exist.
std::atomic<int> g_stop_signal{0};
int g_pipe_read = -1;
int g_pipe_write = -1;

extern "C" void onStopSignal(int signal) {
  const int saved = errno;
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, signal);
  // One byte is enough: the pipe stays readable. A full pipe (many signals)
  // refuses more, which changes nothing.
  ssize_t ignored = ::write(g_pipe_write, "x", 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

Status InstallStopHandlers() {
  if (g_pipe_read >= 0) return Status::OK();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return ErrnoError("pipe", errno);
  g_pipe_read = fds[0];
  g_pipe_write = fds[1];
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_RESTART;
  // While one handler runs, the others wait: each sees a consistent state.
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, signal);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    if (::sigaction(signal, &action, nullptr) != 0) {
      return ErrnoError(fmt::format("sigaction {}", SignalName(signal)), errno);
    }
  }
  return Status::OK();
}

int StopSignal() { return g_stop_signal.load(); }

int StopFd() { return g_pipe_read; }

std::string SignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return fmt::format("signal {}", signal);
  }
}

}  // namespace larkpost::base
