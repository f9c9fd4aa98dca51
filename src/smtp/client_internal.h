// The mail client with its outside connections made replaceable: how it
// dials the server and how it composes the message. NewClient uses the real
// ones; tests pass fakes.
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
#include "base/writer.h"
#include "log/logger.h"
#include "net/transport.h"
#include "smtp/client.h"
#include "smtp/config.h"
#include "smtp/credentials.h"

namespace larkpost::smtp {

/// How SendMail opens its connection (DialTCP and DialTLS in production),
/// and gets the access token it logs in with.
struct Dialers {
  std::function<base::Result<std::unique_ptr<net::Transport>>(const std::string& hostport,
                                                              const net::DialLimits& limits)>
      tcp;
  std::function<base::Result<std::unique_ptr<net::Transport>>(const std::string& hostport,
                                                              const net::TlsClientConfig& config,
                                                              const net::DialLimits& limits)>
      tls;
  /// How an access token is requested from the OAuth 2.0 token endpoint;
  /// oauth2::RequestToken.
  TokenRequester token;
};

/// The message of one send, prepared before the session starts: what the
/// client declares and logs about it, and how to write it.
struct OutgoingMessage {
  std::string message_id;  // with its angle brackets
  size_t attachments = 0;
  uint64_t size = 0;  // the bytes `write` gives, before dot-stuffing
  /// Writes the whole message text into `sink` (the data writer) and returns
  /// the first failure; a failure leaves the message incomplete.
  std::function<base::Status(base::Writer& sink, log::Logger* log)> write;
};

/// Prepares the message for `mail` and `files`; PrepareMessage with the
/// system's sources in production. Reads nothing from the files.
using Composer = std::function<base::Result<OutgoingMessage>(
    const Mail& mail, std::span<base::NamedReader* const> files)>;

/// How Client::FrameSize, Client::AttachmentSize and Client::SentSizer
/// measure a message; mime::FrameSize, mime::AttachmentSize and
/// smime::ProtectedSize in production. Empty functions measure 0, and an
/// empty `sent`, or an empty function from it, gives the composition's size.
struct Sizer {
  std::function<uint64_t(const Mail& mail, bool with_files)> frame;
  std::function<uint64_t(std::string_view name, uint64_t size)> attachment;
  std::function<SentSizeFunction(const Mail& mail)> sent;
};

/// NewClient with the given dialers, composer and sizer.
std::unique_ptr<Client> newClient(Config* config, log::Logger* log, Dialers dialers,
                                  Composer composer, Sizer sizer = {});

}  // namespace larkpost::smtp
