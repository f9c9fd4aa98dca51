// A listener whose backlog is full, so a connect to it cannot complete.

#include "testing/stuck_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

namespace larkpost::testing {

base::Result<std::unique_ptr<StuckListener>> StuckListener::Start() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return base::ErrnoError("socket", errno);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return base::ErrnoError("bind 127.0.0.1", errno);
  }
  if (::listen(listener.get(), 0) != 0) return base::ErrnoError("listen", errno);
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::ErrnoError("getsockname", errno);
  }
  auto stuck = std::make_unique<StuckListener>(Key{}, std::move(listener), ntohs(addr.sin_port));
  // Connect until one connection does not complete: the backlog is full
  // (how many it holds at "0" differs between kernels).
  for (int i = 0; i < 16; ++i) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return base::ErrnoError("socket", errno);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno != EINPROGRESS) {
      return base::ErrnoError("connect", errno);
    }
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, 200);
    stuck->fillers_.push_back(std::move(fd));
    if (n == 0) return stuck;
  }
  return base::Status::Error("the backlog never filled");
}

std::string StuckListener::hostport() const { return fmt::format("127.0.0.1:{}", port_); }

}  // namespace larkpost::testing
