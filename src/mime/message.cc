// The message composer: header section, the three body layouts, attachments
// streamed through base64, and the MIME boundary from the kernel's random source.

#include "mime/message.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <memory>
#include <string_view>

#include "base/quoted.h"
#include "base/text.h"
#include "mime/address.h"
#include "mime/base64_lines.h"
#include "mime/header_fields.h"
#include "mime/media_types.h"
#include "mime/quoted_printable.h"

namespace larkpost::mime {
namespace {

// Attachments are read in chunks of whole base64 lines (57 bytes each), about
// 128 KiB, so memory stays flat whatever the file size. Where system calls
// are dear (virtual machines), fewer and larger reads and sends are most of
// what separates the upload from a plain copy of the message; but each KiB
// more is resident in the chunk and in its encoding (1.37 times larger).
// Measured on a 256 MiB upload: 100 KiB chunks took 13% more CPU time than
// 256 KiB ones, 128 KiB chunks 7% more for less than a third of the memory
// the larger ones add.
constexpr size_t kChunkSize = kBase64LineInput * 2300;

constexpr size_t kBoundaryBytes = 30;

// The kernel's random source (getrandom(2), the same pool OpenSSL seeds
// from). A plain-mode run then never starts OpenSSL's generator, which alone
// would more than double the process's resident memory.
base::Status SystemRandom(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("getrandom", errno);
    }
    filled += static_cast<size_t>(n);
  }
  return base::Status::OK();
}

// The last element of `path`: trailing slashes removed, then everything up to
// and including the last slash.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return path;
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return path;
}

constexpr size_t kMessageIdBytes = 16;

// `text` as a mailbox for the header. The configuration is checked at load,
// so every address parses there; one that does not still makes a
// well-formed field, as a quoted local part without a domain, with its
// control characters made blanks.
Mailbox HeaderMailbox(std::string_view text) {
  base::Result<Mailbox> box = ParseMailbox(text);
  if (box.ok()) return std::move(*box);
  Mailbox fallback;
  fallback.local_part = text;
  for (char& c : fallback.local_part) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return fallback;
}

std::vector<Mailbox> HeaderMailboxes(std::span<const std::string> texts) {
  std::vector<Mailbox> boxes;
  boxes.reserve(texts.size());
  for (const std::string& text : texts) boxes.push_back(HeaderMailbox(text));
  return boxes;
}

// The domain of `from` for a Message-ID (RFC 5322 section 3.6.4): its
// A-label domain or address literal; "localhost" for a bare local part or
// a sender that does not parse.
std::string MessageIdDomain(std::string_view from) {
  base::Result<Mailbox> box = ParseMailbox(from);
  if (!box.ok() || box->domain.empty()) return "localhost";
  return box->domain;
}

std::string HexOf(std::span<const uint8_t> bytes) { return fmt::format("{:02x}", fmt::join(bytes, "")); }

std::string HeaderSection(const MessageContent& content, base::TimePoint now,
                          std::string_view message_id) {
  std::string head = fmt::format("Date: {}\r\nMessage-ID: {}\r\n",
                                 base::FormatRFC5322(base::ToLocal(now)), message_id);
  head += subjectField(content.subject);
  const Mailbox from = HeaderMailbox(content.from);
  head += mailboxListField("From", std::span(&from, 1));
  // With no To, the empty group "undisclosed-recipients:;": RFC 5322 wants
  // an address or a group in a To field.
  head += mailboxListField("To", HeaderMailboxes(content.to));
  // No Bcc header: it would show the blind-copy recipients to everyone.
  if (!content.copy.empty()) head += mailboxListField("Cc", HeaderMailboxes(content.copy));
  head += "MIME-Version: 1.0\r\n";
  return head;
}

std::string TextPartHeaders(const MessageContent& content) {
  return fmt::format(
      "Content-Type: {}; charset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n",
      content.body_is_html ? "text/html" : "text/plain");
}

// One attachment part's delimiter and headers, up to the empty line that
// ends them.
std::string PartHead(std::string_view boundary, std::string_view path,
                     const MediaTypes& media_types) {
  std::string_view name = BaseName(path);
  std::string_view media_type = media_types.Lookup(base::SplitExtension(name).extension);
  if (media_type.empty()) media_type = "application/octet-stream";
  return fmt::format("\r\n--{}\r\n{}Content-Transfer-Encoding: base64\r\n{}\r\n", boundary,
                     contentTypeField(attachmentContentType(media_type)),
                     attachmentDispositionField(name));
}

// Counts what passes through.
class CountingWriter final : public base::Writer {
 public:
  base::Status Write(std::string_view data) override {
    count += data.size();
    return base::Status::OK();
  }
  uint64_t count = 0;
};

// The length of `body` quoted-printable encoded, as WriteBody writes it.
uint64_t QuotedPrintableSize(std::string_view body) {
  CountingWriter counter;
  QuotedPrintableWriter encoder(counter);
  // Counting cannot fail.
  (void)encoder.Write(body);
  (void)encoder.Close();
  return counter.count;
}

// Write failures of the body are not the send's failure; a failed close is
// only logged.
void WriteBody(base::Writer& sink, std::string_view body, log::Logger* log) {
  QuotedPrintableWriter encoder(sink);
  (void)encoder.Write(body);
  if (base::Status st = encoder.Close(); !st.ok() && log != nullptr) {
    (void)log->Errorf("smtp.SendMail: Error closing quotedprintable writer: {}", st.message());
  }
}

// Everything of a message but its body text and attachments: the header
// section with, for a message with files (a `boundary`), the multipart
// header and the text part's delimiter and headers; and what follows the
// last part.
struct frame {
  std::string head;
  std::string tail;
  size_t header_fields = 0;  // the start of head that describes the message
};

frame Frame(const MessageContent& content, base::TimePoint now, std::string_view message_id,
            std::string_view boundary) {
  frame parts;
  parts.head = HeaderSection(content, now, message_id);
  parts.header_fields = parts.head.size();
  if (boundary.empty()) {
    if (content.body.empty()) {
      // No text and no files: the header section and its closing empty line.
      parts.head += "\r\n";
    } else {
      parts.head += TextPartHeaders(content);
      parts.tail = "\r\n";
    }
    return parts;
  }
  // Each delimiter starts with CR LF; the first one's is the empty line
  // that ends the header section, so the body has no preamble (RFC 2046
  // section 5.1.1).
  const std::string content_type[] = {"multipart/mixed", fmt::format("boundary=\"{}\"", boundary)};
  parts.head += contentTypeField(content_type);
  if (!content.body.empty()) {
    parts.head += fmt::format("\r\n--{}\r\n", boundary);
    parts.head += TextPartHeaders(content);
  }
  // The close delimiter, then the final line end; no epilogue.
  parts.tail = fmt::format("\r\n--{}--\r\n", boundary);
  return parts;
}

// One attachment's content in base64, read through `buffer`.
base::Status WriteAttachment(base::Writer& sink, base::NamedReader& file,
                             std::span<char> buffer) {
  const std::string path = file.Name();
  std::string_view name = BaseName(path);
  auto failed = [name](std::string_view cause) {
    return base::Status::Error(fmt::format("SMTP error (during transmission of attachment {}): {}",
                                           base::quoted(name), cause));
  };
  // The message's size was declared from this size (RFC 1870 SIZE): a file
  // that grew or shrank since must not make the message another length. At
  // most one byte past it is read, to tell that it grew.
  const uint64_t size = file.Size();
  uint64_t total = 0;
  Base64LineWriter encoder(sink);
  for (bool at_end = false; !at_end;) {
    // Fill the whole buffer, so every chunk but the last is whole lines and
    // goes out in one Write.
    size_t filled = 0;
    const uint64_t left = size - total + 1;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), left));
    while (filled < want) {
      base::Result<size_t> n = file.Read(buffer.subspan(filled, want - filled));
      if (!n.ok()) return failed(n.error().message());
      if (*n == 0) {
        at_end = true;
        break;
      }
      filled += *n;
    }
    total += filled;
    if (total != size && (total > size || at_end)) {
      return failed(fmt::format("the file changed size while it was read ({} bytes expected)",
                                size));
    }
    if (filled == 0) continue;
    if (base::Status st = encoder.Write(std::string_view(buffer.data(), filled)); !st.ok()) {
      return failed(st.message());
    }
  }
  if (base::Status st = encoder.Close(); !st.ok()) return failed(st.message());
  return base::Status::OK();
}

}  // namespace

MessageSources SystemMessageSources() {
  return MessageSources{
      .now = base::SystemClock,
      .random = SystemRandom,
      .media_types = []() -> const MediaTypes& { return SystemMediaTypes(); },
  };
}

base::Result<std::string> randomBoundary(const MessageSources& sources) {
  std::array<uint8_t, kBoundaryBytes> bytes{};
  if (base::Status st = sources.random(bytes); !st.ok()) {
    return base::Status::Error(fmt::format("Could not make the MIME boundary: {}", st.message()));
  }
  return HexOf(bytes);
}

base::Result<std::string> randomMessageId(const MessageSources& sources, std::string_view from) {
  std::array<uint8_t, kMessageIdBytes> bytes{};
  if (base::Status st = sources.random(bytes); !st.ok()) {
    return base::Status::Error(fmt::format("Could not make the Message-ID: {}", st.message()));
  }
  return fmt::format("<{}@{}>", HexOf(bytes), MessageIdDomain(from));
}

base::Result<PreparedMessage> PrepareMessage(const MessageContent& content,
                                             std::span<base::NamedReader* const> files,
                                             const MessageSources& sources) {
  PreparedMessage message;
  if (content.message_id_left.size() == 2 * kMessageIdBytes) {
    message.message_id_ =
        fmt::format("<{}@{}>", content.message_id_left, MessageIdDomain(content.from));
  } else {
    base::Result<std::string> message_id = randomMessageId(sources, content.from);
    if (!message_id.ok()) return message_id.error();
    message.message_id_ = std::move(*message_id);
  }
  std::string boundary;
  if (!files.empty()) {
    base::Result<std::string> drawn = randomBoundary(sources);
    if (!drawn.ok()) return drawn.error();
    boundary = std::move(*drawn);
  }
  frame parts = Frame(content, sources.now(), message.message_id_, boundary);
  message.header_fields_size_ = parts.header_fields;
  message.head_ = std::move(parts.head);
  message.tail_ = std::move(parts.tail);
  message.body_ = content.body;
  message.files_.assign(files.begin(), files.end());

  uint64_t size = message.head_.size() + message.tail_.size();
  if (!content.body.empty()) size += QuotedPrintableSize(content.body);
  if (!files.empty()) {
    message.media_types_ = &sources.media_types();
    for (base::NamedReader* file : files) {
      // Composed here for its length only; WriteTo composes it again, alike.
      size += PartHead(boundary, file->Name(), *message.media_types_).size() +
              Base64LinesSize(file->Size());
    }
  }
  message.boundary_ = std::move(boundary);
  message.size_ = size;
  return message;
}

uint64_t FrameSize(const MessageContent& content, bool with_files, const MessageSources& sources) {
  // Only the lengths of the values drawn for a message matter here.
  const std::string message_id =
      fmt::format("<{}@{}>", std::string(2 * kMessageIdBytes, '0'), MessageIdDomain(content.from));
  const std::string boundary = with_files ? std::string(2 * kBoundaryBytes, '0') : "";
  frame parts = Frame(content, sources.now(), message_id, boundary);
  uint64_t size = parts.head.size() + parts.tail.size();
  if (!content.body.empty()) size += QuotedPrintableSize(content.body);
  return size;
}

uint64_t HeaderFieldsSize(const MessageContent& content, const MessageSources& sources) {
  const std::string message_id =
      fmt::format("<{}@{}>", std::string(2 * kMessageIdBytes, '0'), MessageIdDomain(content.from));
  return HeaderSection(content, sources.now(), message_id).size();
}

uint64_t AttachmentSize(std::string_view name, uint64_t size, const MediaTypes& media_types) {
  return PartHead(std::string(2 * kBoundaryBytes, '0'), name, media_types).size() +
         Base64LinesSize(size);
}

base::Status PreparedMessage::WriteTo(base::Writer& sink, log::Logger* log) {
  (void)sink.Write(head_);
  if (!body_.empty()) WriteBody(sink, body_, log);
  if (!files_.empty()) {
    auto buffer = std::make_unique_for_overwrite<char[]>(kChunkSize);
    for (base::NamedReader* file : files_) {
      (void)sink.Write(PartHead(boundary_, file->Name(), *media_types_));
      base::Status st = WriteAttachment(sink, *file, std::span(buffer.get(), kChunkSize));
      if (!st.ok()) return st;
    }
  }
  (void)sink.Write(tail_);
  return base::Status::OK();
}

base::Status writeMessage(base::Writer& sink, const MessageContent& content,
                          std::span<base::NamedReader* const> files, log::Logger* log,
                          const MessageSources& sources) {
  base::Result<PreparedMessage> message = PrepareMessage(content, files, sources);
  if (!message.ok()) return message.error();
  return message->WriteTo(sink, log);
}

}  // namespace larkpost::mime
