// writeMessage: the complete text of one message (header section and MIME
// body), written into any byte sink.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/local_time.h"
#include "base/reader.h"
#include "base/status.h"
#include "base/writer.h"
#include "log/logger.h"
#include "smtp/config.h"

namespace larkpost::smtp {

class MediaTypes;

/// The outside values a message depends on beyond its Mail record. Tests
/// replace them; SystemMessageSources() gives the real ones.
struct MessageSources {
  /// The time written in the Date header.
  base::Clock now;
  /// Fills its argument with cryptographically secure random bytes.
  std::function<base::Status(std::span<uint8_t>)> random;
  /// The media type table, built on first call and kept.
  std::function<const MediaTypes&()> media_types;
};
MessageSources SystemMessageSources();

/// Writes the header lines and the body of `mail` with one base64 part per
/// file into `sink`, with CR LF line ends and no SMTP dot-stuffing. Attachments
/// are streamed in chunks. Returns the first attachment failure, as
/// "SMTP error (during transmission of attachment \"name\"): cause", or the
/// failure of the random source; after a failure nothing more is written.
/// `log` may be nullptr.
base::Status writeMessage(base::Writer& sink, const Mail& mail,
                          std::span<base::NamedReader* const> files, log::Logger* log,
                          const MessageSources& sources);

}  // namespace larkpost::smtp
