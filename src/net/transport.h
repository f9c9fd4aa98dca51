// Transport: the byte stream an SMTP session speaks over (TCP, TLS over TCP,
// or a test fake).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larkpost::net {

class TlsClientConfig;

/// An unbuffered, connected byte stream. The session does its own buffering.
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
  /// Closes the connection; later calls fail. Safe to call twice.
  virtual void Close() = 0;
};

/// Connects over TCP to `hostport` ("host:port", "[v6]:port"), with TCP
/// keep-alive every 15 seconds and no time-outs of its own.
base::Result<std::unique_ptr<Transport>> DialTCP(const std::string& hostport);

/// DialTCP, then a TLS client handshake with `config`.
base::Result<std::unique_ptr<Transport>> DialTLS(const std::string& hostport,
                                                 const TlsClientConfig& config);

}  // namespace larkpost::net
