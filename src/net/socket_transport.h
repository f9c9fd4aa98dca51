// SocketTransport: the Transport over a TCP socket, with TLS on top once
// StartTLS succeeded.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"
#include "net/openssl_handles.h"
#include "net/resolve.h"
#include "net/transport.h"

namespace larkpost::net {

/// Owns a connected TCP socket and, after StartTLS, the TLS connection over
/// it. The socket is non-blocking: reads and writes go straight to it while
/// it has data or room, and only a call that would block waits, with poll,
/// for as long as the WaitLimit allows, or until a stop signal when the
/// limit is stoppable ("... : stopped by SIGTERM", kind kStopped; the
/// connection is closed then). Writes never raise SIGPIPE (EPIPE is an
/// error value). One thread at a time.
class SocketTransport final : public Transport {
 public:
  /// Takes `fd`, a connected stream socket; `peer` names the remote end in
  /// error texts (for example "127.0.0.1:25" or "[::1]:25"). The socket is
  /// made non-blocking if it is not already.
  SocketTransport(base::UniqueFd fd, std::string peer);

  /// REQUIRES: !buf.empty(). Returns 0 when the peer closed the stream (over
  /// TLS also when it closed without close_notify). Failures read
  /// "read from <peer>: <reason>"; an expired wait "read from <peer>: timed
  /// out after <bound>".
  base::Result<size_t> Read(std::span<char> buf) override;
  /// Hands `data` to the kernel (or to TLS) whole, however large. Failures
  /// read "write to <peer>: <reason>", or "... timed out after <bound>".
  base::Status Write(std::string_view data) override;
  /// Handshake failures read "TLS handshake with <peer>: <reason>", e.g.
  /// "... : certificate verify failed: hostname mismatch" or "... : timed
  /// out after 300 s"; a peer that answered with something other than TLS
  /// (a plain-text greeting) is a failure of kind kWrongProtocol ("... :
  /// wrong version number"). The connection is closed then. A failure before
  /// the handshake starts (the settings cannot make a connection object)
  /// leaves the plain connection usable.
  base::Status StartTLS(const TlsClientConfig& config) override;
  bool Encrypted() const override { return ssl_ != nullptr; }
  /// The peer as in error texts; once TLS is on, the protocol version, the
  /// cipher suite and the server certificate's subject and notAfter.
  TransportInfo Describe() const override;
  void SetWaitLimit(WaitLimit limit) override;
  /// Closes the socket without a TLS close_notify (nothing waits on the peer).
  void Close() override;

  /// The socket; -1 once closed. For inspection (tests).
  int fd() const { return fd_.get(); }

 private:
  // Waits until the socket is ready for `events` within the wait limit. An
  // expired wait closes the connection and fails with "<what>: timed out
  // after <bound>".
  base::Status waitFor(short events, std::string_view what);
  // After SSL call `ret` failed: waits as OpenSSL asks (WANT_READ or
  // WANT_WRITE) and returns OK to retry the call, or the call's failure.
  base::Status retrySsl(SSL* ssl, int ret, std::string_view what);
  // Closes the connection and makes `failure` that of every later call.
  base::Status giveUp(base::Status failure);

  base::UniqueFd fd_;
  std::string peer_;
  SslPtr ssl_;             // set once the handshake succeeded; freed before fd_ closes
  base::Status unusable_;  // why Read and Write fail: closed, a failed handshake, a time-out
  WaitLimit limit_;
  std::chrono::steady_clock::time_point deadline_;  // for WaitLimit::Kind::kWhole
};

/// DialTCP with the concrete type: resolves the host of `hostport` with
/// `resolver` as Resolve does, within `limits.connect`, and connects to each
/// address in turn until one accepts, giving each `limits.connect`. The
/// socket is non-blocking and close-on-exec, has TCP keep-alive on with 15
/// seconds idle time and probe interval, and sends without Nagle delay.
/// Failures: those of Resolve ("lookup <hostport>: timed out after <bound>"
/// of kind kTimedOut, a temporary resolver failure of kind kTransient); or
/// the first address's "connect to <address>: <reason>", where a connect
/// that did not complete in time reads "connect to <address>: timed out
/// after <bound>" (kind kTimedOut).
base::Result<std::unique_ptr<SocketTransport>> DialSocket(const std::string& hostport,
                                                          const DialLimits& limits,
                                                          const Resolver& resolver = ::getaddrinfo);

/// "60 s", or "250 ms" for a bound that is not whole seconds.
std::string BoundText(std::chrono::milliseconds bound);

}  // namespace larkpost::net
