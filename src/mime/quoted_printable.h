// QuotedPrintableWriter: the quoted-printable encoding of a text (RFC 2045
// section 6.7) for MIME bodies, streamed into a byte sink.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/writer.h"

namespace larkpost::mime {

/// Encodes bytes as follows:
/// - '!' to '~' except '=' are copied;
/// - blank and tab are copied, except as the last character of a line ended by
///   a hard line break, or of the whole text, where they become =20 and =09;
/// - CR LF, a lone CR and a lone LF each become one CR LF (a hard break);
/// - every other byte becomes '=' and two upper-case hex digits;
/// - no line exceeds 76 characters: a soft break ("=" CR LF) comes before a
///   copied character that would be the 76th, and before an escape that would
///   not end by the 75th.
/// Output is gathered and handed to the sink in large pieces, never per byte.
/// Not thread-safe.
class QuotedPrintableWriter {
 public:
  /// `sink` must outlive the writer.
  explicit QuotedPrintableWriter(base::Writer& sink);
  QuotedPrintableWriter(const QuotedPrintableWriter&) = delete;
  QuotedPrintableWriter& operator=(const QuotedPrintableWriter&) = delete;

  /// Encodes `data` after everything written before (a CR at the end of one
  /// call and an LF at the start of the next form one line break). Returns the
  /// sink's failure; after a failure every later call returns that failure and
  /// writes nothing.
  base::Status Write(std::string_view data);

  /// Writes everything still pending, with a trailing blank or tab escaped,
  /// and adds no line break. Returns the sink's failure, or the earlier one.
  base::Status Close();

 private:
  /// Encodes [p, end), at most kSlice bytes, into out_.
  void EncodeSlice(const unsigned char* p, const unsigned char* end);
  /// Hands every complete line to the sink and keeps the current one, which
  /// EscapeTrailingBlank may still change.
  void FlushCompleteLines();

  base::Writer& sink_;
  std::unique_ptr<char[]> out_;  // gathered output
  size_t used_ = 0;              // bytes of out_ in use
  size_t line_len_ = 0;          // characters of the current output line
  bool after_cr_ = false;        // the last input byte was a CR
  base::Status status_;          // the first sink failure
};

}  // namespace larkpost::mime
