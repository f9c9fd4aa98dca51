// Wire: the buffered reader and writer an SMTP session speaks through.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/redact.h"
#include "base/result.h"
#include "base/status.h"
#include "base/writer.h"
#include "net/transport.h"
#include "smtp/reply.h"

namespace larkpost::smtp {

/// The longest reply line Wire accepts. Real replies are short; the bound
/// keeps a hostile server from exhausting memory with an endless line.
inline constexpr size_t kMaxLineSize = 1 << 20;
/// The size of the one output buffer. Commands flush it at once; data is
/// flushed whenever it fills. A write at least this large bypasses it.
inline constexpr size_t kOutputBufferSize = 64 << 10;

/// Owns a connected Transport and buffers both directions. Writes collect in
/// one buffer of kOutputBufferSize bytes, passed on when it is full or on
/// Flush; a write of kOutputBufferSize bytes or more goes to the transport in
/// one call of its own, after what is buffered. Reads are buffered and cut
/// into lines. Every wait on the server is
/// bounded as the last call of Bound says. Single-threaded.
class Wire final : public LineReader, public base::Writer {
 public:
  explicit Wire(std::unique_ptr<net::Transport> transport);
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  /// The next line, without its LF and a CR just before it. Fails with the
  /// transport's failure, "connection closed by server" (kind kTransient) at
  /// the end of the stream (also in the middle of a line), or "reply line
  /// too long" beyond kMaxLineSize.
  base::Result<std::string> ReadLine() override;
  /// Reads one reply, with the secrets given to Redact cut out; see
  /// ReadReply.
  base::Result<Reply> ReadReply(int expect) { return smtp::ReadReply(*this, expect, secrets_); }
  /// From now on, every reply's text has each of `secrets` cut out as it is
  /// read: a server may echo what the client sent into any reply, which
  /// then reaches error texts and the log.
  void Redact(std::vector<std::string> secrets) { secrets_ = std::move(secrets); }
  /// `text` with those secrets cut out, for text that came from the server
  /// by another way than a reply's text.
  std::string Redacted(std::string_view text) const {
    return base::redactSecrets(text, secrets_);
  }

  /// Buffers `data`, passing full buffers on to the transport; passes
  /// `data` itself on when it is at least kOutputBufferSize bytes.
  base::Status Write(std::string_view data) override;
  /// Passes everything buffered on to the transport.
  base::Status Flush();
  /// Writes `line` and CR LF, and flushes.
  base::Status WriteLine(std::string_view line);

  /// Bounds the waits of what follows, until the next call: `limit` as the
  /// transport takes it. When a wait expires, the connection is closed and
  /// that operation and every later one fail with `expired` (the
  /// transport's own text when empty), a failure of kind kTimedOut.
  void Bound(net::WaitLimit limit, std::string expired);
  /// True once a wait expired.
  bool TimedOut() const { return !timed_out_.ok(); }
  /// True once a stop signal ended a wait or a write: the connection is
  /// closed, and every later call fails with that failure.
  bool Stopped() const { return !stopped_.ok(); }

  /// Runs the TLS handshake over the connection. Bytes the server sent ahead
  /// of it in plain text are dropped unread, so nothing sent before the
  /// handshake can pass for a reply received over TLS.
  base::Status StartTLS(const net::TlsClientConfig& config);
  bool Encrypted() const { return transport_->Encrypted(); }
  net::TransportInfo Describe() const { return transport_->Describe(); }

  /// Closes the connection without sending what is still buffered. Every
  /// later read or write fails with "connection already closed" (after an
  /// expired wait, with its failure).
  void Close();
  bool Closed() const { return closed_; }

 private:
  // `st` as this wire's failure: an expired wait closes the connection and
  // becomes the failure of every later call.
  base::Status failed(base::Status st);
  // Why nothing more can be read or written; OK while the connection is open.
  base::Status unusable() const;

  std::unique_ptr<net::Transport> transport_;
  std::vector<std::string> secrets_;
  bool closed_ = false;
  std::string expired_;           // the text of an expired wait under the current bound
  base::Status timed_out_;        // the failure of the wait that expired
  base::Status stopped_;          // the failure of the call a stop signal ended
  std::string out_;               // pending output, at most kOutputBufferSize
  std::array<char, 16384> in_{};  // bytes read and not yet consumed
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
};

}  // namespace larkpost::smtp
