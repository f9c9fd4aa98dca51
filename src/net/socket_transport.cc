// The TCP transport: name lookup, connecting to each address in turn, plain
// and TLS reads and writes.

#include "net/socket_transport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <openssl/err.h>

#include "net/host_port.h"
#include "net/socket_bio.h"
#include "net/tls_config.h"
#include "net/tls_error.h"

namespace larkpost::net {
namespace {

constexpr int kKeepAliveSeconds = 15;

struct AddrinfoDeleter {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};
using AddrinfoPtr = std::unique_ptr<addrinfo, AddrinfoDeleter>;

// "127.0.0.1:25" or "[::1]:25" for error texts.
std::string addressText(const sockaddr* addr, socklen_t len) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(addr, len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (addr->sa_family == AF_INET6) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<AddrinfoPtr> lookup(const std::string& hostport, const HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  // An empty host is this machine, an empty port is port 0 (as Go's dialer).
  int rc = getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(),
                       hp.port.empty() ? "0" : hp.port.c_str(), &hints, &found);
  if (rc == EAI_SYSTEM) return base::ErrnoError(fmt::format("lookup {}", hostport), errno);
  if (rc != 0) {
    return base::Status::Error(fmt::format("lookup {}: {}", hostport, gai_strerror(rc)));
  }
  return AddrinfoPtr(found);
}

// Keep-alive probes after 15 idle seconds, then every 15 seconds; no Nagle
// delay, since every command is one write and waits for its reply.
int setSocketOptions(int fd) {
  const int on = 1;
  const int period = kKeepAliveSeconds;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return errno;
  }
  return 0;
}

// Returns 0 or the errno of the failed connect.
int connectSocket(int fd, const sockaddr* addr, socklen_t len) {
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINTR) return errno;
  // An interrupted connect goes on in the background: wait for its outcome.
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int err = 0;
  socklen_t err_len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return errno;
  return err;
}

// Before an SSL call: its failure is read from the error queue and errno, so
// neither may hold a stale value.
void clearErrors() {
  ERR_clear_error();
  errno = 0;
}

}  // namespace

SocketTransport::SocketTransport(base::UniqueFd fd, std::string peer)
    : fd_(std::move(fd)), peer_(std::move(peer)) {}

base::Result<size_t> SocketTransport::Read(std::span<char> buf) {
  if (!unusable_.ok()) return unusable_;
  if (ssl_) {
    clearErrors();
    size_t n = 0;
    int ret = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
    if (ret == 1) return n;
    if (SSL_get_error(ssl_.get(), ret) == SSL_ERROR_ZERO_RETURN) return size_t{0};
    return SslCallError(fmt::format("read from {}", peer_), ssl_.get(), ret);
  }
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::ErrnoError(fmt::format("read from {}", peer_), errno);
  }
}

base::Status SocketTransport::Write(std::string_view data) {
  if (!unusable_.ok()) return unusable_;
  while (!data.empty()) {
    if (ssl_) {
      clearErrors();
      size_t n = 0;
      int ret = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
      if (ret != 1) return SslCallError(fmt::format("write to {}", peer_), ssl_.get(), ret);
      data.remove_prefix(n);
      continue;
    }
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError(fmt::format("write to {}", peer_), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Status::OK();
}

base::Status SocketTransport::StartTLS(const TlsClientConfig& config) {
  if (!unusable_.ok()) return unusable_;
  if (ssl_) return base::Status::Error(fmt::format("TLS with {} is already on", peer_));
  auto ssl = config.NewSsl();
  if (!ssl.ok()) return ssl.error();
  BioPtr bio = NewSocketBio(fd_.get());
  if (!bio) return OpenSslError("TLS connection setup");
  BIO* b = bio.release();
  SSL_set_bio(ssl->get(), b, b);  // one reference, owned by the SSL from here

  clearErrors();
  int ret = SSL_connect(ssl->get());
  if (ret != 1) {
    base::Status failure =
        SslCallError(fmt::format("TLS handshake with {}", peer_), ssl->get(), ret);
    // Neither side can tell where the TLS stream stopped; nothing more may
    // be said on this connection.
    ssl->reset();
    fd_.reset();
    unusable_ = base::Status::Error(
        fmt::format("connection to {} closed after a failed TLS handshake", peer_));
    return failure;
  }
  ssl_ = std::move(*ssl);
  return base::Status::OK();
}

void SocketTransport::Close() {
  ssl_.reset();
  fd_.reset();
  if (unusable_.ok()) {
    unusable_ = base::Status::Error(fmt::format("use of closed connection to {}", peer_));
  }
}

base::Result<std::unique_ptr<SocketTransport>> DialSocket(const std::string& hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp.ok()) return hp.error();
  auto addrs = lookup(hostport, *hp);
  if (!addrs.ok()) return addrs.error();

  std::optional<base::Status> first_failure;
  for (const addrinfo* a = addrs->get(); a != nullptr; a = a->ai_next) {
    const std::string peer = addressText(a->ai_addr, a->ai_addrlen);
    base::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    int err = fd.valid() ? setSocketOptions(fd.get()) : errno;
    if (err == 0) err = connectSocket(fd.get(), a->ai_addr, a->ai_addrlen);
    if (err == 0) return std::make_unique<SocketTransport>(std::move(fd), peer);
    if (!first_failure) first_failure = base::ErrnoError(fmt::format("connect to {}", peer), err);
  }
  if (first_failure) return *first_failure;
  return base::Status::Error(fmt::format("lookup {}: no addresses found", hostport));
}

base::Result<std::unique_ptr<Transport>> DialTCP(const std::string& hostport) {
  auto t = DialSocket(hostport);
  if (!t.ok()) return t.error();
  return std::unique_ptr<Transport>(std::move(*t));
}

base::Result<std::unique_ptr<Transport>> DialTLS(const std::string& hostport,
                                                 const TlsClientConfig& config) {
  auto t = DialSocket(hostport);
  if (!t.ok()) return t.error();
  if (base::Status st = (*t)->StartTLS(config); !st.ok()) return st;
  return std::unique_ptr<Transport>(std::move(*t));
}

}  // namespace larkpost::net
