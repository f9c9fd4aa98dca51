// Resolve: the name lookup of a dial, bounded in time like the connect.
#pragma once

#include <netdb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace larkpost::net {

struct AddrinfoDeleter {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};
/// A list of addresses as getaddrinfo returns it.
using AddrinfoPtr = std::unique_ptr<addrinfo, AddrinfoDeleter>;

/// A name lookup with getaddrinfo's form and results: ::getaddrinfo in
/// production; tests stand in for it. It runs on a thread of its own and may
/// go on after the Resolve that started it returned, so whatever it
/// captures must stay valid until it returns. A list it returns must be
/// freeable by freeaddrinfo.
using Resolver = std::function<int(const char* host, const char* service, const addrinfo* hints,
                                   addrinfo** found)>;

/// Looks up the TCP addresses of `hostport` ("host:port", "[v6]:port"; an
/// empty host is this machine, an empty port is port 0) with `resolver`,
/// waiting at most `bound` (0: as long as it takes). At the bound the lookup
/// is abandoned: its thread is left to finish and frees what it found.
/// Returns the addresses (which may be none). Failures: the address error of
/// SplitHostPort; "lookup <hostport>: timed out after <bound>", of kind
/// kTimedOut; "lookup <hostport>: stopped by SIGTERM", of kind kStopped, as
/// soon as a stop signal came (base::StopSignal); "lookup <hostport>:
/// <resolver's text>", of kind kTransient
/// when the resolver calls the failure temporary (EAI_AGAIN), else kOther;
/// for a system error, its text.
base::Result<AddrinfoPtr> Resolve(const std::string& hostport, std::chrono::milliseconds bound,
                                  const Resolver& resolver = ::getaddrinfo);

}  // namespace larkpost::net
