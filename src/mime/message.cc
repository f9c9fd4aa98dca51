// The message composer: header section, the three body layouts, attachments
// streamed through base64, and the MIME boundary from the kernel's random source.

#include "mime/message.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <memory>
#include <string_view>

#include "base/quoted.h"
#include "mime/base64_lines.h"
#include "mime/media_types.h"
#include "mime/quoted_printable.h"

namespace larkpost::mime {
namespace {

// Attachments are read in chunks of whole base64 lines (57 bytes each), about
// 100 KiB, so memory stays flat whatever the file size.
constexpr size_t kChunkSize = kBase64LineInput * 1796;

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

// From the last dot to the end, dot included; empty without a dot.
std::string_view Extension(std::string_view base_name) {
  size_t dot = base_name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base_name.substr(dot);
}

std::string HeaderSection(const MessageContent& content, base::TimePoint now) {
  // No Bcc header: it would show the blind-copy recipients to everyone.
  std::string head = fmt::format("Date: {}\r\nSubject: {}\r\nFrom: {}\r\nTo: {}\r\n",
                                 base::FormatRFC5322(base::ToLocal(now)), content.subject, content.from,
                                 fmt::join(content.to, ";"));
  if (!content.copy.empty()) {
    fmt::format_to(std::back_inserter(head), "Cc: {}\r\n", fmt::join(content.copy, ";"));
  }
  head += "MIME-Version: 1.0\r\n";
  return head;
}

std::string TextPartHeaders(const MessageContent& content) {
  return fmt::format(
      "Content-Type: {}; charset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n",
      content.body_is_html ? "text/html" : "text/plain");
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

// One attachment part: delimiter, part headers, then the file's content in
// base64, read through `buffer`.
base::Status WriteAttachment(base::Writer& sink, base::NamedReader& file, std::string_view boundary,
                             const MediaTypes& media_types, std::span<char> buffer) {
  std::string_view name = BaseName(file.Name());
  std::string_view media_type = media_types.Lookup(Extension(name));
  if (media_type.empty()) media_type = "application/octet-stream";
  (void)sink.Write(fmt::format(
      "\r\n--{}\r\nContent-Type: {}; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename={}\r\n\r\n",
      boundary, media_type, base::quoted(name)));

  auto failed = [name](const base::Status& cause) {
    return base::Status::Error(fmt::format("SMTP error (during transmission of attachment {}): {}",
                                           base::quoted(name), cause.message()));
  };
  Base64LineWriter encoder(sink);
  for (bool at_end = false; !at_end;) {
    // Fill the whole buffer, so every chunk but the last is whole lines and
    // goes out in one Write.
    size_t filled = 0;
    while (filled < buffer.size()) {
      base::Result<size_t> n = file.Read(buffer.subspan(filled));
      if (!n.ok()) return failed(n.error());
      if (*n == 0) {
        at_end = true;
        break;
      }
      filled += *n;
    }
    if (filled == 0) continue;
    if (base::Status st = encoder.Write(std::string_view(buffer.data(), filled)); !st.ok()) {
      return failed(st);
    }
  }
  if (base::Status st = encoder.Close(); !st.ok()) return failed(st);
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
  return fmt::format("{:02x}", fmt::join(bytes, ""));
}

base::Status writeMessage(base::Writer& sink, const MessageContent& content,
                          std::span<base::NamedReader* const> files, log::Logger* log,
                          const MessageSources& sources) {
  std::string head = HeaderSection(content, sources.now());

  if (files.empty()) {
    if (content.body.empty()) {
      // No text and no files: the header section and its closing empty line.
      (void)sink.Write(head + "\r\n");
      return base::Status::OK();
    }
    (void)sink.Write(head + TextPartHeaders(content));
    WriteBody(sink, content.body, log);
    (void)sink.Write("\r\n");
    return base::Status::OK();
  }

  // Drawn before anything is written, so a failing random source leaves no
  // partial message behind.
  base::Result<std::string> boundary = randomBoundary(sources);
  if (!boundary.ok()) return boundary.error();

  // Each delimiter starts with CR LF; the first one's is the empty line that
  // ends the header section, so the body has no preamble (RFC 2046 5.1.1).
  head += fmt::format("Content-Type: multipart/mixed; boundary=\"{}\"\r\n", *boundary);
  if (!content.body.empty()) {
    head += fmt::format("\r\n--{}\r\n", *boundary);
    head += TextPartHeaders(content);
    (void)sink.Write(head);
    WriteBody(sink, content.body, log);
  } else {
    (void)sink.Write(head);
  }

  const MediaTypes& media_types = sources.media_types();
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunkSize);
  for (base::NamedReader* file : files) {
    base::Status st =
        WriteAttachment(sink, *file, *boundary, media_types, std::span(buffer.get(), kChunkSize));
    if (!st.ok()) return st;
  }
  // The close delimiter, then the final line end; no epilogue.
  (void)sink.Write(fmt::format("\r\n--{}--\r\n", *boundary));
  return base::Status::OK();
}

}  // namespace larkpost::mime
