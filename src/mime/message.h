// writeMessage: the complete text of one message (header section and MIME
// body), written into any byte sink.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/local_time.h"
#include "base/reader.h"
#include "base/result.h"
#include "base/status.h"
#include "base/writer.h"
#include "log/logger.h"

namespace larkpost::mime {

class MediaTypes;

/// What one message says: its header values and its text. The views must
/// outlive the writeMessage call that reads them. Addresses are bare (no
/// display names); blind-copy recipients are not here, since they exist in
/// the envelope only.
struct MessageContent {
  std::string_view from;
  std::span<const std::string> to;
  std::span<const std::string> copy;
  std::string_view subject;
  std::string_view body;  // UTF-8; empty means no text part
  bool body_is_html = false;
};

/// The outside values a message depends on beyond its content. Tests
/// replace them; SystemMessageSources() gives the real ones.
struct MessageSources {
  /// The time written in the Date header.
  base::Clock now;
  /// Fills its argument with cryptographically secure random bytes.
  std::function<base::Status(std::span<uint8_t>)> random;
  /// The media type table, built on first call and kept.
  std::function<const MediaTypes&()> media_types;
};
/// The real clock, the kernel's random source (getrandom) and SystemMediaTypes().
MessageSources SystemMessageSources();

/// A MIME boundary: 30 bytes from `sources.random` as 60 lower-case hex
/// digits. Fails with "Could not make the MIME boundary: cause" when the
/// random source fails.
base::Result<std::string> randomBoundary(const MessageSources& sources);

/// Writes the header lines and the body of `content` with one base64 part per
/// file into `sink`, with CR LF line ends and no SMTP dot-stuffing.
/// Attachments are read from their current position to the end and streamed
/// in chunks of about 100 KiB, each chunk's encoding in one Write call.
/// Returns the first attachment read or write failure, as
/// "SMTP error (during transmission of attachment \"name\"): cause", after
/// which nothing more is written; or the failure of randomBoundary, in which
/// case nothing at all is written. Write failures of the header lines,
/// delimiters and body are not reported (the sink's close reports a broken
/// connection); a failure closing the body's encoder is logged at error level
/// when `log` is not nullptr. REQUIRES: every member of `sources` is set.
base::Status writeMessage(base::Writer& sink, const MessageContent& content,
                          std::span<base::NamedReader* const> files, log::Logger* log,
                          const MessageSources& sources);

}  // namespace larkpost::mime
