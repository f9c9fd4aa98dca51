// The bounded name lookup: getaddrinfo on a thread of its own, which the
// dial waits for until its bound and then leaves behind.

#include "net/resolve.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/stop_signal.h"
#include "net/host_port.h"
#include "net/socket_transport.h"

namespace larkpost::net {
namespace {

// What a lookup thread shares with the Resolve that started it. Both hold a
// reference, so an abandoned lookup still has its inputs, and the addresses
// it finds go with the last reference.
struct pendingLookup {
  std::string host;  // empty: this machine
  std::string port;
  Resolver resolver;

  std::mutex mu;
  std::condition_variable finished;
  bool done = false;  // the fields below are set
  int rc = 0;         // the resolver's result
  int err = 0;        // errno after it: the text of EAI_SYSTEM
  AddrinfoPtr found;
};

void runLookup(pendingLookup& lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  errno = 0;
  int rc = lookup.resolver(lookup.host.empty() ? nullptr : lookup.host.c_str(), lookup.port.c_str(),
                           &hints, &found);
  // errno belongs to this thread; the waiting one cannot read it.
  const int err = errno;
  std::lock_guard lock(lookup.mu);
  lookup.rc = rc;
  lookup.err = err;
  lookup.found.reset(found);
  lookup.done = true;
  lookup.finished.notify_one();
}

}  // namespace

base::Result<AddrinfoPtr> Resolve(const std::string& hostport, std::chrono::milliseconds bound,
                                  const Resolver& resolver) {
  auto hp = SplitHostPort(hostport);
  if (!hp.ok()) return hp.error();
  const std::string context = fmt::format("lookup {}", hostport);

  // getaddrinfo cannot be interrupted, and getaddrinfo_a cannot cancel a
  // lookup that has started either: a lookup that outlasts the bound is left
  // to finish on its own thread, which owns all it uses.
  auto lookup = std::make_shared<pendingLookup>();
  lookup->host = hp->host;
  // An empty port is port 0, as Go's dialer has it.
  lookup->port = hp->port.empty() ? "0" : hp->port;
  lookup->resolver = resolver;
  try {
    std::thread([lookup] { runLookup(*lookup); }).detach();
  } catch (const std::system_error& e) {
    return base::ErrnoError(context, e.code().value());
  }

  std::unique_lock lock(lookup->mu);
  const auto done = [&lookup] { return lookup->done; };
  // A stop signal cannot wake a condition variable, so the wait goes in
  // short slices and looks for one in between; the lookup is left behind as
  // at the bound.
  constexpr std::chrono::milliseconds kSlice{100};
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (base::StopSignal() != 0) {
      return base::Status::Error(
          fmt::format("{}: stopped by {}", context, base::SignalName(base::StopSignal())),
          base::Status::Kind::kStopped);
    }
    auto slice = kSlice;
    if (bound.count() != 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return base::Status::Error(
            fmt::format("{}: timed out after {}", context, BoundText(bound)),
            base::Status::Kind::kTimedOut);
      }
      slice = std::min(slice, left);
    }
    lookup->finished.wait_for(lock, slice, done);
  }
  if (lookup->rc == EAI_SYSTEM) return base::ErrnoError(context, lookup->err);
  if (lookup->rc != 0) {
    // EAI_AGAIN: no answer from the name servers now; a later try may get one.
    const auto kind =
        lookup->rc == EAI_AGAIN ? base::Status::Kind::kTransient : base::Status::Kind::kOther;
    return base::Status::Error(fmt::format("{}: {}", context, gai_strerror(lookup->rc)), kind);
  }
  return std::move(lookup->found);
}

}  // namespace larkpost::net
