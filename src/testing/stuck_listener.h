// StuckListener: a port on 127.0.0.1 where a TCP connect cannot complete.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace larkpost::testing {

/// A listening socket on 127.0.0.1 whose backlog is full and that never
/// accepts: the kernel drops further connection requests, so a connect to it
/// neither succeeds nor fails until the client gives up. Not copyable.
class StuckListener {
 public:
  /// Listens with the smallest backlog and fills it with connections of its
  /// own. Fails when the socket calls fail or the backlog never fills.
  static base::Result<std::unique_ptr<StuckListener>> Start();

  uint16_t port() const { return port_; }
  /// "127.0.0.1:<port>".
  std::string hostport() const;

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  StuckListener(Key, base::UniqueFd listener, uint16_t port)
      : listener_(std::move(listener)), port_(port) {}

 private:
  base::UniqueFd listener_;
  uint16_t port_;
  std::vector<base::UniqueFd> fillers_;  // in the backlog, or stuck behind it
};

}  // namespace larkpost::testing
