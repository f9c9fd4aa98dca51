// Client: the mail client through which a run sends its messages, and
// Connection, one authenticated connection that carries them one by one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/reader.h"
#include "base/result.h"
#include "base/status.h"
#include "log/logger.h"
#include "net/transport.h"
#include "smtp/config.h"

namespace larkpost::smtp {

/// What a connection found on its way in, for an operator checking the
/// settings.
struct ConnectionInfo {
  net::TransportInfo transport;  // the peer, and TLS details once it is on
  std::string mechanism;         // the AUTH mechanism that logged in ("PLAIN")
  std::string account;           // the user name it logged in as
  uint64_t size_limit = 0;       // as SizeLimit()
};

/// One connection to the server, greeted, upgraded to TLS as configured and
/// authenticated, over which messages go one transaction each (MAIL, RCPT,
/// DATA), until Close says QUIT. Single-threaded; must not outlive the
/// client that made it.
class Connection {
 public:
  virtual ~Connection() = default;
  /// The largest message the server takes, from its SIZE extension; 0 when
  /// it sets no limit.
  virtual uint64_t SizeLimit() const = 0;
  /// The connection as it is now: where it goes, its TLS, how it logged in.
  virtual ConnectionInfo Describe() const = 0;
  /// Sends `mail` with one attachment per file, in order, as one
  /// transaction. The message is prepared first (its date, Message-ID,
  /// boundary and size fixed from each file's Size()); a failure there, or a
  /// message over SizeLimit(), fails before MAIL. Files are read to their
  /// end, never rewound or closed. Returns OK exactly when the server
  /// accepted the message (250 after the data); the acceptance is logged at
  /// debug level. After a failure no further message may be sent; Close
  /// still ends the connection.
  virtual base::Status Send(const Mail& mail, std::span<base::NamedReader* const> files) = 0;
  /// The closing step: QUIT, unless the connection was dropped or QUIT was
  /// already said. When a message was accepted, a failing QUIT is logged as
  /// a warning and OK returned; otherwise it is logged and returned. Call it
  /// once.
  virtual base::Status Close() = 0;
};

/// The bytes sent for a message whose composition takes the argument's bytes.
using SentSizeFunction = std::function<uint64_t(uint64_t composed)>;

class Client {
 public:
  virtual ~Client() = default;
  /// Connects to the server, reads its greeting, says EHLO, upgrades to TLS
  /// as configured and authenticates. On failure the connection is closed
  /// (QUIT when the dialogue allows it) and the failure returned, prefixed
  /// with its step as SendMail's are.
  virtual base::Result<std::unique_ptr<Connection>> Connect() = 0;
  /// Sends `mail` with one attachment per file, in order, over one SMTP
  /// session. The message is prepared first (its date, Message-ID, boundary
  /// and size fixed from each file's Size()); a failure there returns before
  /// any connection is made. Files are read to their end, never rewound or
  /// closed. Returns OK exactly when the server accepted the message (250
  /// after the data); otherwise the first failure. A QUIT that fails after
  /// the acceptance is logged as a warning and leaves the result OK.
  virtual base::Status SendMail(const Mail& mail, std::span<base::NamedReader* const> files) = 0;
  /// The bytes the message for `mail` takes besides its attachments, when it
  /// carries files (`with_files`) or none, and the bytes one file named
  /// `name` of `size` bytes adds to it: summed, the size Send declares for
  /// the message, whatever its date and drawn values. For splitting files
  /// into messages that fit a limit before any is prepared.
  virtual uint64_t FrameSize(const Mail& mail, bool with_files) = 0;
  virtual uint64_t AttachmentSize(std::string_view name, uint64_t size) = 0;
  /// How the size Send declares for a message of `mail` follows from its
  /// composition's size (FrameSize and each file's AttachmentSize, summed):
  /// the function gives the composition's size itself, unless mail.SMIME
  /// signs or encrypts it, which is no plain sum. Non-decreasing. What
  /// depends on `mail` alone (its header fields) is measured here, once, so
  /// that a plan measuring many candidate messages of one shape stays
  /// cheap; the function copies what it needs and may outlive `mail`.
  virtual SentSizeFunction SentSizer(const Mail& mail) = 0;
  /// Empties the caches of `config` and uses it from now on.
  /// REQUIRES: config != nullptr and outlives the client.
  virtual void SetConfig(Config* config) = 0;
  /// Logs through `log` from now on; nullptr logs nothing.
  virtual void SetLogger(log::Logger* log) = 0;
};

/// A client reading and updating `config` in place and logging through `log`
/// (may be nullptr). Neither is owned; both must outlive the client.
std::unique_ptr<Client> NewClient(Config* config, log::Logger* log);

}  // namespace larkpost::smtp
