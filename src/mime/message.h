// writeMessage: the complete text of one message (header section and MIME
// body), written into any byte sink.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/local_time.h"
#include "base/reader.h"
#include "base/result.h"
#include "base/status.h"
#include "base/writer.h"
#include "log/logger.h"

namespace larkpost::mime {

class MediaTypes;

/// What one message says: its header values and its text. The views must
/// outlive the writeMessage call that reads them. Addresses are mailboxes
/// as written in the configuration (ParseMailbox: with or without a display
/// name); blind-copy recipients are not here, since they exist in the
/// envelope only. A local part that is not ASCII goes into the header as
/// UTF-8 (RFC 6532), so such a message must go with SMTPUTF8.
struct MessageContent {
  std::string_view from;
  std::span<const std::string> to;
  std::span<const std::string> copy;
  std::string_view subject;
  std::string_view body;  // UTF-8; empty means no text part
  bool body_is_html = false;
  /// The Message-ID's left part, 32 lowercase hex digits; empty: drawn from
  /// the random source.
  std::string_view message_id_left;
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

/// A Message-ID (RFC 5322 section 3.6.4): "<", 16 bytes from
/// `sources.random` as 32 lower-case hex digits, "@", the domain of the
/// mailbox `from` (in A-labels, or its address literal; "localhost" when it
/// has none or does not parse), ">". Fails with
/// "Could not make the Message-ID: cause" when the random source fails.
base::Result<std::string> randomMessageId(const MessageSources& sources, std::string_view from);

/// One message with everything drawn for it fixed: the date, the Message-ID
/// and, with attachments, the boundary. Its exact size is known before a byte
/// of it is written, so it can be declared first (RFC 1870 SIZE). It views
/// the content, the files and the media type table it was prepared from,
/// which must outlive it. Its memory does not grow with the number of files
/// beyond one pointer each.
class PreparedMessage {
 public:
  /// The Message-ID header's value, angle brackets included.
  const std::string& message_id() const { return message_id_; }
  /// The number of attachment parts.
  size_t attachments() const { return files_.size(); }
  /// The bytes WriteTo writes when every file gives exactly its Size():
  /// header section, text part (quoted-printable), each attachment's base64
  /// lines, delimiters and line ends; no SMTP dot-stuffing.
  uint64_t size() const { return size_; }
  /// How many of those bytes, from the first, are the header fields that
  /// describe the message rather than its content (Date, Message-ID,
  /// Subject, From, To, Cc, MIME-Version): what stays outside when the rest,
  /// a MIME entity of its own, is signed or encrypted (S/MIME).
  uint64_t header_fields_size() const { return header_fields_size_; }

  /// Writes the message into `sink`, with CR LF line ends and no SMTP
  /// dot-stuffing: the prepared header text, the body, then each file read
  /// from its current position to its end and streamed in chunks of about
  /// 128 KiB, each chunk's encoding in one Write call. Returns the first
  /// attachment read or write failure, as
  /// "SMTP error (during transmission of attachment \"name\"): cause", after
  /// which nothing more is written; a file that gives more or fewer bytes than
  /// its Size() fails so ("the file changed size while it was read (N bytes
  /// expected)") before any byte past its size is written, so the message
  /// never has another length than size(). Write failures of the header lines,
  /// delimiters and body are not reported (the sink's close reports a broken
  /// connection); a failure closing the body's encoder is logged at error
  /// level when `log` is not nullptr. Call it once.
  base::Status WriteTo(base::Writer& sink, log::Logger* log);

 private:
  friend base::Result<PreparedMessage> PrepareMessage(const MessageContent& content,
                                                      std::span<base::NamedReader* const> files,
                                                      const MessageSources& sources);
  PreparedMessage() = default;

  std::string message_id_;
  std::string head_;                    // everything before the body text
  std::string_view body_;               // written quoted-printable after head_
  std::vector<base::NamedReader*> files_;
  // Each file's delimiter and part headers are composed again as the file
  // is written, from these two, rather than kept: with thousands of files
  // they would take megabytes for the whole upload.
  std::string boundary_;
  const MediaTypes* media_types_ = nullptr;  // the table MessageSources keeps
  std::string tail_;                    // after the last part, or after the body
  uint64_t size_ = 0;
  uint64_t header_fields_size_ = 0;     // the start of head_
};

/// Fixes the date (`sources.now`), the Message-ID and, when there are files,
/// the boundary, composes every header, and computes the size from each
/// file's Size(). Nothing is read from the files. Fails only when the random
/// source fails (randomMessageId's or randomBoundary's error).
/// REQUIRES: every member of `sources` is set.
base::Result<PreparedMessage> PrepareMessage(const MessageContent& content,
                                             std::span<base::NamedReader* const> files,
                                             const MessageSources& sources);

/// The bytes of a message for `content` besides its attachments: header
/// section, text part, delimiters. `with_files` tells whether the message
/// carries attachments, which makes it multipart. With AttachmentSize of
/// each file added, the sum is the size() PrepareMessage gives for the same
/// content, files and minute.
uint64_t FrameSize(const MessageContent& content, bool with_files, const MessageSources& sources);

/// The bytes of header_fields_size() for a message with `content`, whatever
/// its date and drawn values.
uint64_t HeaderFieldsSize(const MessageContent& content, const MessageSources& sources);

/// The bytes one file named `name` (a path: its last element is the name) of
/// `size` bytes adds to a message: its delimiter, part headers and base64
/// lines.
uint64_t AttachmentSize(std::string_view name, uint64_t size, const MediaTypes& media_types);

/// PrepareMessage, then WriteTo: the whole message into `sink`. Returns the
/// preparation's failure (nothing written) or WriteTo's.
base::Status writeMessage(base::Writer& sink, const MessageContent& content,
                          std::span<base::NamedReader* const> files, log::Logger* log,
                          const MessageSources& sources);

}  // namespace larkpost::mime
