// SocketTransport: the Transport over a TCP socket, with TLS on top once
// StartTLS succeeded.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"
#include "net/openssl_handles.h"
#include "net/transport.h"

namespace larkpost::net {

/// Owns a connected TCP socket and, after StartTLS, the TLS connection over
/// it. Blocking, with no time-outs: a silent peer blocks Read until the
/// connection breaks. Writes never raise SIGPIPE (EPIPE is an error value).
/// One thread at a time.
class SocketTransport final : public Transport {
 public:
  /// Takes `fd`, a connected stream socket; `peer` names the remote end in
  /// error texts (for example "127.0.0.1:25" or "[::1]:25").
  SocketTransport(base::UniqueFd fd, std::string peer);

  /// REQUIRES: !buf.empty(). Returns 0 when the peer closed the stream (over
  /// TLS also when it closed without close_notify). Failures read
  /// "read from <peer>: <reason>".
  base::Result<size_t> Read(std::span<char> buf) override;
  /// Hands `data` to the kernel (or to TLS) whole, however large. Failures
  /// read "write to <peer>: <reason>".
  base::Status Write(std::string_view data) override;
  /// Handshake failures read "TLS handshake with <peer>: <reason>", e.g.
  /// "... : certificate verify failed: hostname mismatch"; the connection is
  /// closed then. A failure before the handshake starts (the settings cannot
  /// make a connection object) leaves the plain connection usable.
  base::Status StartTLS(const TlsClientConfig& config) override;
  bool Encrypted() const override { return ssl_ != nullptr; }
  /// Closes the socket without a TLS close_notify (nothing waits on the peer).
  void Close() override;

  /// The socket; -1 once closed. For inspection (tests).
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
  std::string peer_;
  SslPtr ssl_;             // set once the handshake succeeded; freed before fd_ closes
  base::Status unusable_;  // why Read and Write fail: closed, or a failed handshake
};

/// DialTCP with the concrete type: resolves the host of `hostport` (split as
/// SplitHostPort does; an empty host means this machine), and connects to
/// each address in turn until one accepts. The socket is close-on-exec, has
/// TCP keep-alive on with 15 seconds idle time and probe interval, and sends
/// without Nagle delay; no connect time-out. Failures: the address error of
/// SplitHostPort; "lookup <hostport>: <resolver's text>"; or the first
/// address's "connect to <address>: <reason>".
base::Result<std::unique_ptr<SocketTransport>> DialSocket(const std::string& hostport);

}  // namespace larkpost::net
