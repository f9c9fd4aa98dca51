/*
 * Starts a program in a child process, applying the BinaryOptions between fork and exec, collects
 * its standard output and error through two pipes and waits for it to end. RunBinary only supplies
 * the larkpost path, which an environment variable can override. The parent drains both pipes
 * before waiting, because a child blocked on a full pipe would never exit.
 */
#include "testing/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace larkpost::testing {
namespace {

// Reads both pipes to their end without letting either fill up.
void Drain(int out_fd, int err_fd, std::string* out, std::string* err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open = 0;
  for (auto& p : fds) open += p.fd >= 0;
  char buf[65536];
  while (open > 0) {
    // Blocks without a timeout until a pipe has data or is closed; an interrupted poll is retried.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::string BinaryPath() {
  // An empty variable counts as unset.
  if (const char* p = getenv("LARKPOST_BINARY"); p && *p) return p;
  return LARKPOST_BINARY;
}

BinaryRun RunBinary(const std::vector<std::string>& args, const BinaryOptions& options) {
  return RunProgram(BinaryPath(), args, options);
}

BinaryRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                     const BinaryOptions& options) {
  BinaryRun run;
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program; the dup2 copies onto descriptors 1
  // and 2 do not carry the flag, so only those survive execv.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return run;
  }
  std::vector<std::string> argv_s = {path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argv_s, which must stay alive until execv.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // Exit status 126 marks a failed setrlimit; 127 marks any other failed setup step or a failed
    // execv.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    if (options.open_files) {
      const rlimit lim{options.open_files->first, options.open_files->second};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
    }
    for (const auto& e : options.env) putenv(const_cast<char*>(e.c_str()));
    if (options.close_stdout) {
      close(STDOUT_FILENO);
    } else if (options.broken_stdout) {
      int broken[2];
      if (pipe(broken) != 0) _exit(127);
      // Closing the read end at once leaves a pipe nobody reads, so writes to standard output fail
      // with EPIPE or raise SIGPIPE.
      close(broken[0]);
      dup2(broken[1], STDOUT_FILENO);
    } else {
      dup2(out_pipe[1], STDOUT_FILENO);
    }
    dup2(err_pipe[1], STDERR_FILENO);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  // The parent closes its write ends so that Drain sees end of file once the child and its
  // descendants close theirs.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (options.started && pid > 0) options.started(pid);
  Drain(out_pipe[0], err_pipe[0], &run.out, &run.err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal leaves exit_status at -1.
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  return run;
}

}  // namespace larkpost::testing
