// The quoted-printable encoder for the message text.

#include "mime/quoted_printable.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace larkpost::mime {
namespace {

// Longest encoded line, not counting its CR LF.
constexpr size_t kMaxLine = 76;
// Input is encoded in slices of this size; each grows by at most 6 times
// (an escape after a soft break per byte is a loose upper bound).
constexpr size_t kSlice = 4096;
// Gathered output is handed to the sink once it reaches this size.
constexpr size_t kFlushSize = 64 * 1024;
constexpr size_t kCapacity = kFlushSize + 6 * kSlice + 2 * kMaxLine;

enum ByteClass : uint8_t { kCopy, kBreak, kEscape };

constexpr std::array<ByteClass, 256> MakeClasses() {
  std::array<ByteClass, 256> classes{};
  for (size_t c = 0; c < classes.size(); ++c) {
    if ((c >= '!' && c <= '~' && c != '=') || c == ' ' || c == '\t') {
      classes[c] = kCopy;
    } else if (c == '\r' || c == '\n') {
      classes[c] = kBreak;
    } else {
      classes[c] = kEscape;
    }
  }
  return classes;
}
constexpr auto kClasses = MakeClasses();

constexpr char kUpperHex[] = "0123456789ABCDEF";

// The output cursor of one slice: the buffer position and the length of the
// current line.
struct Cursor {
  char* out;
  size_t line;

  void SoftBreak() {
    std::memcpy(out, "=\r\n", 3);
    out += 3;
    line = 0;
  }
  void Escape(unsigned char c) {
    // An escape must end by the 75th character, leaving room for a soft break.
    if (line + 3 > kMaxLine - 1) SoftBreak();
    out[0] = '=';
    out[1] = kUpperHex[c >> 4];
    out[2] = kUpperHex[c & 0x0F];
    out += 3;
    line += 3;
  }
  // A blank or tab ending a line must be escaped (RFC 2045 section 6.7,
  // rule 3). Only a copied character can be one: escapes end in a hex digit.
  void EscapeTrailingBlank() {
    if (line == 0) return;
    char last = out[-1];
    if (last != ' ' && last != '\t') return;
    --out;
    --line;
    Escape(static_cast<unsigned char>(last));
  }
};

}  // namespace

QuotedPrintableWriter::QuotedPrintableWriter(base::Writer& sink)
    : sink_(sink), out_(std::make_unique_for_overwrite<char[]>(kCapacity)) {}

void QuotedPrintableWriter::EncodeSlice(const unsigned char* p, const unsigned char* end) {
  Cursor cur{out_.get() + used_, line_len_};
  bool after_cr = after_cr_;
  while (p < end) {
    switch (kClasses[*p]) {
      case kCopy: {
        // A copied character that would be the 76th goes after a soft break.
        if (cur.line == kMaxLine - 1) cur.SoftBreak();
        const unsigned char* stop =
            p + std::min(static_cast<size_t>(end - p), kMaxLine - 1 - cur.line);
        char* first = cur.out;
        do {
          *cur.out++ = static_cast<char>(*p++);
        } while (p < stop && kClasses[*p] == kCopy);
        cur.line += static_cast<size_t>(cur.out - first);
        after_cr = false;
        break;
      }
      case kBreak:
        // The LF of a CR LF pair: the break was written for the CR.
        if (!(*p == '\n' && after_cr)) {
          cur.EscapeTrailingBlank();
          std::memcpy(cur.out, "\r\n", 2);
          cur.out += 2;
          cur.line = 0;
        }
        after_cr = *p++ == '\r';
        break;
      case kEscape:
        cur.Escape(*p++);
        after_cr = false;
        break;
    }
  }
  used_ = static_cast<size_t>(cur.out - out_.get());
  line_len_ = cur.line;
  after_cr_ = after_cr;
}

void QuotedPrintableWriter::FlushCompleteLines() {
  size_t complete = used_ - line_len_;
  if (complete == 0) return;
  if (status_.ok()) status_ = sink_.Write(std::string_view(out_.get(), complete));
  std::memmove(out_.get(), out_.get() + complete, line_len_);
  used_ = line_len_;
}

base::Status QuotedPrintableWriter::Write(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const auto* const end = p + data.size();
  while (p < end && status_.ok()) {
    const unsigned char* slice_end = p + std::min(static_cast<size_t>(end - p), kSlice);
    EncodeSlice(p, slice_end);
    p = slice_end;
    if (used_ >= kFlushSize) FlushCompleteLines();
  }
  return status_;
}

base::Status QuotedPrintableWriter::Close() {
  Cursor cur{out_.get() + used_, line_len_};
  cur.EscapeTrailingBlank();
  used_ = static_cast<size_t>(cur.out - out_.get());
  line_len_ = 0;  // everything goes out now; nothing follows
  if (used_ > 0 && status_.ok()) status_ = sink_.Write(std::string_view(out_.get(), used_));
  used_ = 0;
  return status_;
}

}  // namespace larkpost::mime
