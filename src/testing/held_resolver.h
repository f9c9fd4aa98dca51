// HeldResolver: a stand-in name lookup that answers only when the test lets
// it, like a name server that does not reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "net/resolve.h"

namespace larkpost::testing {

/// Hands out Resolvers whose lookups wait until Release. Not copyable.
class HeldResolver {
 public:
  HeldResolver();
  /// Releases, so that no lookup is left waiting.
  ~HeldResolver();
  HeldResolver(const HeldResolver&) = delete;
  HeldResolver& operator=(const HeldResolver&) = delete;

  /// A Resolver that waits until Release, then answers with the addresses
  /// getaddrinfo gives for 127.0.0.1 and the asked port. It owns what it
  /// uses, so it may outlive this object.
  net::Resolver Get() const;
  /// Lets the lookups, waiting and to come, answer.
  void Release();
  /// Waits at most `limit` until every lookup has returned and no copy of a
  /// Resolver from Get is left: whoever ran them has dropped them. True then.
  bool AllDropped(std::chrono::milliseconds limit) const;

 private:
  struct gate {
    std::mutex mu;
    std::condition_variable changed;
    bool released = false;
    int busy = 0;     // lookups started and not returned
    int holders = 0;  // Resolvers from Get still alive, with all their copies
  };
  std::shared_ptr<gate> gate_;
};

}  // namespace larkpost::testing
