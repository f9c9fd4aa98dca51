// SMTP authentication (RFC 4954): the mechanism interface the session drives,
// the server description it hands over, and the PLAIN mechanism (RFC 4616).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/status.h"

namespace larkpost::smtp {

/// What the session tells a mechanism about the server.
struct ServerInfo {
  std::string name;                     // the host name the session was opened for
  bool tls = false;                     // the session's stream is TLS
  std::vector<std::string> mechanisms;  // advertised by EHLO, in the server's order
};

/// What Start returns: the mechanism name for the AUTH line and the initial
/// response (nullopt: none; an empty text is a response of zero bytes).
struct AuthStart {
  std::string name;
  std::optional<std::string> response;
};

/// A response to a challenge; nullopt means none (the exchange is over).
using AuthResponse = std::optional<std::string>;

/// One authentication mechanism, serving one AUTH exchange.
class Mechanism {
 public:
  virtual ~Mechanism() = default;
  /// Begins the exchange with `server`. An empty name means no mechanism.
  virtual base::Result<AuthStart> Start(const ServerInfo& server) = 0;
  /// Answers `challenge`. `more` is true for a server challenge (334) and
  /// false for the server's success report (235).
  virtual base::Result<AuthResponse> Next(std::string_view challenge, bool more) = 0;
  /// What the mechanism learned from the server about a refusal, for the
  /// error that reports the server's final reply ("token refused: status
  /// 401"); empty when nothing.
  virtual std::string Note() const { return {}; }
};

/// The test LOGIN and PLAIN run first: fails with "unencrypted connection"
/// when the stream is plain and the server name is not a local name, then
/// with "wrong host name" when the server name differs from `host` byte for
/// byte. Square brackets around an IPv6 literal are left out on both sides,
/// so "[::1]" and "::1" are the same host.
base::Status checkServer(const ServerInfo& server, const std::string& host);

/// The PLAIN mechanism: after checkServer against `host`, the initial
/// response identity NUL username NUL password; any challenge after it fails
/// with "unexpected server challenge".
std::unique_ptr<Mechanism> PlainAuth(std::string identity, std::string username,
                                     std::string password, std::string host);

}  // namespace larkpost::smtp
