// The TCP transport: connecting to each address of the host in turn, plain
// and TLS reads and writes on a non-blocking socket, bounded waits.

#include "net/socket_transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "base/stop_signal.h"
#include "net/resolve.h"
#include "net/socket_bio.h"
#include "net/tls_config.h"
#include "net/tls_error.h"

namespace larkpost::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kKeepAliveSeconds = 15;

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

// Waits until `fd` is ready for `events`: 0 then, poll's errno on a failure,
// kExpired once `end` passed, or kStoppedWait as soon as `stop_fd` (the
// stop signal's pipe; -1: none) is readable. Only readiness ends the wait
// early: the peer acknowledging bytes written before (the send queue
// shrinking) is no answer and no room to write, so it never moves `end`.
// With `bounded` false the wait lasts as long as it takes.
constexpr int kExpired = -1;
constexpr int kStoppedWait = -2;
int waitReady(int fd, short events, bool bounded, Clock::time_point end, int stop_fd) {
  pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  const nfds_t watched = stop_fd >= 0 ? 2 : 1;
  for (;;) {
    int timeout = -1;
    if (bounded) {
      auto left = std::chrono::ceil<milliseconds>(end - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }
    int n = ::poll(p, watched, timeout);
    if (n > 0 && watched == 2 && p[1].revents != 0) return kStoppedWait;
    if (n > 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // poll may wake a little early; only a deadline that passed expires.
    if (Clock::now() >= end) return kExpired;
  }
}

base::Status timedOut(std::string_view what, milliseconds bound) {
  return base::Status::Error(fmt::format("{}: timed out after {}", what, BoundText(bound)),
                             base::Status::Kind::kTimedOut);
}

base::Status stopped(std::string_view what) {
  return base::Status::Error(
      fmt::format("{}: stopped by {}", what, base::SignalName(base::StopSignal())),
      base::Status::Kind::kStopped);
}

// Connects the non-blocking socket `fd`, waiting at most `bound` (0: as long
// as the system lets it) for the connection to complete.
base::Status connectSocket(int fd, const sockaddr* addr, socklen_t len, milliseconds bound,
                           const std::string& peer) {
  const std::string what = fmt::format("connect to {}", peer);
  if (::connect(fd, addr, len) == 0) return base::Status::OK();
  // EINTR: the connect goes on in the background, as with EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return ConnectionError(what, errno);
  if (int err = waitReady(fd, POLLOUT, bound.count() > 0, Clock::now() + bound, base::StopFd());
      err != 0) {
    if (err == kStoppedWait) return stopped(what);
    return err == kExpired ? timedOut(what, bound) : base::ErrnoError(what, err);
  }
  int err = 0;
  socklen_t err_len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
  return err == 0 ? base::Status::OK() : ConnectionError(what, err);
}

// `cert`'s subject as RFC 2253 text, most significant part last as that form
// has it ("CN=localhost,O=Example").
std::string certificateSubject(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return "";
  if (X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) {
    return "";
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : "";
}

// When `cert` stops being valid; nullopt when its notAfter does not read.
std::optional<std::chrono::system_clock::time_point> certificateExpiry(X509* cert) {
  struct tm end {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &end) != 1) return std::nullopt;
  // ASN1_TIME_to_tm gives UTC.
  return std::chrono::system_clock::from_time_t(timegm(&end));
}

// Before an SSL call: its failure is read from the error queue and errno, so
// neither may hold a stale value.
void clearErrors() {
  ERR_clear_error();
  errno = 0;
}

}  // namespace

base::Status ConnectionError(std::string_view context, int err) {
  switch (err) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ETIMEDOUT:
    case EADDRNOTAVAIL:  // no local port free for the moment
      return base::ErrnoError(context, err, base::Status::Kind::kTransient);
    default:
      return base::ErrnoError(context, err);
  }
}

std::string BoundText(milliseconds bound) {
  if (bound.count() % 1000 == 0) return fmt::format("{} s", bound.count() / 1000);
  return fmt::format("{} ms", bound.count());
}

SocketTransport::SocketTransport(base::UniqueFd fd, std::string peer)
    : fd_(std::move(fd)), peer_(std::move(peer)) {
  // Only a call that would block may wait, and only as long as allowed.
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
    (void)::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  }
}

void SocketTransport::SetWaitLimit(WaitLimit limit) {
  limit_ = limit;
  deadline_ = Clock::now() + limit.bound;
}

base::Status SocketTransport::waitFor(short events, std::string_view what) {
  // Under kEachWait each wait gets the whole bound afresh: a wait ends only
  // when the socket is ready and the call after it goes on where the last
  // one stopped, so a new wait follows progress.
  const Clock::time_point end =
      limit_.kind == WaitLimit::Kind::kWhole ? deadline_ : Clock::now() + limit_.bound;
  int err = waitReady(fd_.get(), events, limit_.bound.count() > 0, end,
                      limit_.stoppable ? base::StopFd() : -1);
  if (err == 0) return base::Status::OK();
  const std::string context = fmt::format("{} {}", what, peer_);
  if (err == kStoppedWait) return giveUp(stopped(context));
  if (err != kExpired) return base::ErrnoError(context, err);
  return giveUp(timedOut(context, limit_.bound));
}

base::Status SocketTransport::giveUp(base::Status failure) {
  // Neither side can tell how much of the stream got through.
  ssl_.reset();
  fd_.reset();
  unusable_ = failure;
  return failure;
}

base::Status SocketTransport::retrySsl(SSL* ssl, int ret, std::string_view what) {
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      return waitFor(POLLIN, what);
    case SSL_ERROR_WANT_WRITE:
      return waitFor(POLLOUT, what);
    default:
      return SslCallError(fmt::format("{} {}", what, peer_), ssl, ret);
  }
}

base::Result<size_t> SocketTransport::Read(std::span<char> buf) {
  constexpr std::string_view kWhat = "read from";
  if (!unusable_.ok()) return unusable_;
  for (;;) {
    if (ssl_) {
      clearErrors();
      size_t n = 0;
      int ret = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
      if (ret == 1) return n;
      if (SSL_get_error(ssl_.get(), ret) == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (base::Status st = retrySsl(ssl_.get(), ret, kWhat); !st.ok()) return st;
      continue;
    }
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return ConnectionError(fmt::format("{} {}", kWhat, peer_), errno);
    }
    if (base::Status st = waitFor(POLLIN, kWhat); !st.ok()) return st;
  }
}

base::Status SocketTransport::Write(std::string_view data) {
  constexpr std::string_view kWhat = "write to";
  if (!unusable_.ok()) return unusable_;
  // A write rarely waits (the kernel takes the bytes at once), so an upload
  // in progress learns of a stop here, before each of its buffers.
  if (limit_.stoppable && base::StopSignal() != 0) {
    return giveUp(stopped(fmt::format("{} {}", kWhat, peer_)));
  }
  while (!data.empty()) {
    if (ssl_) {
      clearErrors();
      size_t n = 0;
      int ret = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
      if (ret == 1) {
        data.remove_prefix(n);
        continue;
      }
      // The retry repeats the call with the same bytes, as OpenSSL requires.
      if (base::Status st = retrySsl(ssl_.get(), ret, kWhat); !st.ok()) return st;
      continue;
    }
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return ConnectionError(fmt::format("{} {}", kWhat, peer_), errno);
    }
    const size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
    data.remove_prefix(sent);
    // A short send means the send buffer is full: wait for room rather than
    // ask again at once.
    if (!data.empty()) {
      if (base::Status st = waitFor(POLLOUT, kWhat); !st.ok()) return st;
    }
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

  for (;;) {
    clearErrors();
    int ret = SSL_connect(ssl->get());
    if (ret == 1) break;
    base::Status failure = retrySsl(ssl->get(), ret, "TLS handshake with");
    if (failure.ok()) continue;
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

TransportInfo SocketTransport::Describe() const {
  TransportInfo info;
  info.peer = peer_;
  if (!ssl_) return info;
  info.tls_version = SSL_get_version(ssl_.get());
  info.cipher = SSL_get_cipher_name(ssl_.get());
  if (X509* cert = SSL_get0_peer_certificate(ssl_.get())) {
    info.certificate_subject = certificateSubject(cert);
    info.certificate_expires = certificateExpiry(cert);
  }
  return info;
}

void SocketTransport::Close() {
  ssl_.reset();
  fd_.reset();
  if (unusable_.ok()) {
    unusable_ = base::Status::Error(fmt::format("use of closed connection to {}", peer_));
  }
}

base::Result<std::unique_ptr<SocketTransport>> DialSocket(const std::string& hostport,
                                                          const DialLimits& limits,
                                                          const Resolver& resolver) {
  auto addrs = Resolve(hostport, limits.connect, resolver);
  if (!addrs.ok()) return addrs.error();

  std::optional<base::Status> first_failure;
  for (const addrinfo* a = addrs->get(); a != nullptr; a = a->ai_next) {
    const std::string peer = addressText(a->ai_addr, a->ai_addrlen);
    base::UniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    base::Status st;
    if (int err = fd.valid() ? setSocketOptions(fd.get()) : errno; err != 0) {
      st = base::ErrnoError(fmt::format("connect to {}", peer), err);
    } else {
      st = connectSocket(fd.get(), a->ai_addr, a->ai_addrlen, limits.connect, peer);
    }
    if (st.ok()) return std::make_unique<SocketTransport>(std::move(fd), peer);
    if (!first_failure) first_failure = st;
  }
  if (first_failure) return *first_failure;
  return base::Status::Error(fmt::format("lookup {}: no addresses found", hostport));
}

base::Result<std::unique_ptr<Transport>> DialTCP(const std::string& hostport,
                                                 const DialLimits& limits) {
  auto t = DialSocket(hostport, limits);
  if (!t.ok()) return t.error();
  return std::unique_ptr<Transport>(std::move(*t));
}

base::Result<std::unique_ptr<Transport>> DialTLS(const std::string& hostport,
                                                 const TlsClientConfig& config,
                                                 const DialLimits& limits) {
  auto t = DialSocket(hostport, limits);
  if (!t.ok()) return t.error();
  (*t)->SetWaitLimit({limits.handshake, WaitLimit::Kind::kWhole});
  if (base::Status st = (*t)->StartTLS(config); !st.ok()) return st;
  (*t)->SetWaitLimit({});
  return std::unique_ptr<Transport>(std::move(*t));
}

}  // namespace larkpost::net
