// The stand-in name lookup that answers when the test lets it.

#include "testing/held_resolver.h"

#include <utility>

namespace larkpost::testing {

HeldResolver::HeldResolver() : gate_(std::make_shared<gate>()) {}

HeldResolver::~HeldResolver() { Release(); }

net::Resolver HeldResolver::Get() const {
  // Shared by every copy of the Resolver; the last copy to go counts it off.
  struct holder {
    explicit holder(std::shared_ptr<gate> g) : held(std::move(g)) {
      std::lock_guard lock(held->mu);
      ++held->holders;
    }
    ~holder() {
      std::lock_guard lock(held->mu);
      --held->holders;
      held->changed.notify_all();
    }
    std::shared_ptr<gate> held;
  };
  auto h = std::make_shared<holder>(gate_);
  // The lookup reaches the gate through its own captures after the wait, so
  // a caller that freed them while it waited is caught there.
  return [h](const char*, const char* service, const addrinfo* hints, addrinfo** found) {
    {
      std::unique_lock lock(h->held->mu);
      ++h->held->busy;
      h->held->changed.wait(lock, [&h] { return h->held->released; });
    }
    const int rc = ::getaddrinfo("127.0.0.1", service, hints, found);
    std::lock_guard lock(h->held->mu);
    --h->held->busy;
    h->held->changed.notify_all();
    return rc;
  };
}

void HeldResolver::Release() {
  std::lock_guard lock(gate_->mu);
  gate_->released = true;
  gate_->changed.notify_all();
}

bool HeldResolver::AllDropped(std::chrono::milliseconds limit) const {
  std::unique_lock lock(gate_->mu);
  return gate_->changed.wait_for(lock, limit,
                                 [this] { return gate_->busy == 0 && gate_->holders == 0; });
}

}  // namespace larkpost::testing
