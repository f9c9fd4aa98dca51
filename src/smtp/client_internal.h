// The mail client with its outside connections made replaceable: how it
// dials the server and how it composes the message. NewClient uses the real
// ones; tests pass fakes.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/reader.h"
#include "base/result.h"
#include "base/status.h"
#include "base/writer.h"
#include "log/logger.h"
#include "smtp/client.h"
#include "smtp/config.h"
#include "net/transport.h"

namespace larkpost::smtp {

/// How SendMail opens its connection; DialTCP and DialTLS in production.
struct Dialers {
  std::function<base::Result<std::unique_ptr<net::Transport>>(const std::string& hostport,
                                                              const net::DialLimits& limits)>
      tcp;
  std::function<base::Result<std::unique_ptr<net::Transport>>(const std::string& hostport,
                                                              const net::TlsClientConfig& config,
                                                              const net::DialLimits& limits)>
      tls;
};

/// Writes the whole message text into `sink` and returns the first failure;
/// writeMessage with the system's sources in production.
using Composer =
    std::function<base::Status(base::Writer& sink, const Mail& mail,
                               std::span<base::NamedReader* const> files, log::Logger* log)>;

/// NewClient with the given dialers and composer.
std::unique_ptr<Client> newClient(Config* config, log::Logger* log, Dialers dialers,
                                  Composer composer);

}  // namespace larkpost::smtp
