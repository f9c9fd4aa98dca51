// Client: the mail client through which a run sends its one message.
#pragma once

#include <memory>
#include <span>

#include "base/reader.h"
#include "base/status.h"
#include "log/logger.h"
#include "smtp/config.h"

namespace larkpost::smtp {

class Client {
 public:
  virtual ~Client() = default;
  /// Sends `mail` with one attachment per file, in order, over one SMTP
  /// session. The message is prepared first (its date, Message-ID, boundary
  /// and size fixed from each file's Size()); a failure there returns before
  /// any connection is made. Files are read to their end, never rewound or
  /// closed. Returns OK exactly when the server accepted the message (250
  /// after the data); otherwise the first failure. A QUIT that fails after
  /// the acceptance is logged as a warning and leaves the result OK.
  virtual base::Status SendMail(const Mail& mail, std::span<base::NamedReader* const> files) = 0;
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
