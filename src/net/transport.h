// Transport: the byte stream an SMTP session speaks over (TCP, TLS over TCP,
// or a test fake), and the bounds on waiting for its peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larkpost::net {

class TlsClientConfig;

/// How long a transport waits for its peer: for bytes to read, for room to
/// write, for the next step of a TLS handshake. Only the peer's answer
/// (bytes to read, room for more of ours) is progress. Its TCP acknowledging
/// bytes we wrote is not: that comes as soon as they arrive, whether or not
/// the peer will ever answer, so it never pushes a bound back.
struct WaitLimit {
  enum class Kind {
    /// Everything from SetWaitLimit to the next one must be done within
    /// `bound`, counted from SetWaitLimit and never pushed back: the bound of
    /// one reply, counted from its command, or of one handshake.
    kWhole,
    /// Each wait may last `bound`; a wait that ends in progress (the kernel
    /// took more of our bytes, or gave us some) starts the count again: the
    /// bound of an upload, which may be slow but must move. A write that
    /// makes no progress ends at its bound.
    kEachWait,
  };
  std::chrono::milliseconds bound{0};  // 0: wait as long as it takes
  Kind kind = Kind::kWhole;
  /// Whether a stop signal (base::StopFd) ends the waits and the writes: the
  /// call then fails at once with a failure of kind kStopped, "<what>
  /// <peer>: stopped by SIGTERM", and closes the connection. Off for the
  /// steps a stop lets finish: the wait for the verdict on a message whose
  /// end-of-data line went out, and QUIT.
  bool stoppable = true;
};

/// The bounds of DialTCP and DialTLS; 0: no bound.
struct DialLimits {
  std::chrono::milliseconds connect{0};    // for the name lookup, and for each address tried
  std::chrono::milliseconds handshake{0};  // for the whole TLS handshake
};

/// What a transport can tell of its connection, for an operator checking it.
struct TransportInfo {
  std::string peer;         // the address connected to: "127.0.0.1:25", "[::1]:465"
  std::string tls_version;  // "TLSv1.3"; empty while the stream is plain
  std::string cipher;       // OpenSSL's name of the suite; empty while plain
  /// The server certificate's subject in RFC 2253 form ("CN=mail.example.org");
  /// empty without TLS.
  std::string certificate_subject;
  /// When the server certificate stops being valid (its notAfter).
  std::optional<std::chrono::system_clock::time_point> certificate_expires;
};

/// An unbuffered, connected byte stream. The session does its own buffering.
/// A wait that outlasts its WaitLimit fails the call with a failure of kind
/// kTimedOut, "<what>: timed out after <bound>", and closes the connection:
/// the peer cannot tell how much of the stream arrived, so nothing more may
/// be said on it. A stop signal does the same to a stoppable call (see
/// WaitLimit::stoppable).
class Transport {
 public:
  virtual ~Transport() = default;
  /// Reads up to buf.size() bytes; 0 means the peer closed the stream.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  /// Writes all of `data` or fails.
  virtual base::Status Write(std::string_view data) = 0;
  /// Runs a TLS client handshake over the same connection with `config`;
  /// from then on Read and Write go through TLS. A failed handshake leaves the
  /// transport unusable.
  virtual base::Status StartTLS(const TlsClientConfig& config) = 0;
  /// True once the stream is TLS.
  virtual bool Encrypted() const = 0;
  /// The connection as it is now; empty fields for what the transport does
  /// not know (a fake knows nothing).
  virtual TransportInfo Describe() const { return {}; }
  /// Bounds the waits of the calls that follow, until the next call of it.
  /// Until the first call, waits are unbounded.
  virtual void SetWaitLimit(WaitLimit limit) = 0;
  /// Closes the connection; later calls fail. Safe to call twice.
  virtual void Close() = 0;
};

/// ErrnoError(context, err) for a failed connect, read or write: of kind
/// kTransient when `err` is one the network or the peer causes and that may
/// pass by itself (nothing listening, a reset or aborted connection, a
/// broken pipe, a network or host out of reach, a kernel time-out), of kind
/// kOther for the rest (a permission refused, an unsupported address family).
base::Status ConnectionError(std::string_view context, int err);

/// Connects over TCP to `hostport` ("host:port", "[v6]:port"), with TCP
/// keep-alive every 15 seconds, giving the name lookup and then each address
/// tried `limits.connect`.
/// The transport's waits are unbounded until SetWaitLimit.
base::Result<std::unique_ptr<Transport>> DialTCP(const std::string& hostport,
                                                 const DialLimits& limits);

/// DialTCP, then a TLS client handshake with `config` within
/// `limits.handshake`.
base::Result<std::unique_ptr<Transport>> DialTLS(const std::string& hostport,
                                                 const TlsClientConfig& config,
                                                 const DialLimits& limits);

}  // namespace larkpost::net
