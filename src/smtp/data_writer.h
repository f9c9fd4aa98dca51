// DataWriter: the message text of the DATA phase, dot-stuffed and with every
// line ended by CR LF (RFC 5321 section 4.5.2).
#pragma once

#include <chrono>
#include <string_view>

#include "base/result.h"
#include "base/status.h"
#include "base/writer.h"
#include "smtp/reply.h"
#include "smtp/wire.h"

namespace larkpost::smtp {

/// Passes bytes on to the session's wire: a "." at the beginning of a line is
/// doubled; an LF not preceded by CR goes out as CR LF; a CR goes out
/// unchanged (with a following LF it completes the pair, otherwise it stays
/// a lone CR); every other byte passes unchanged. Line state carries over
/// from one Write to the next. Works on whole buffers, copying runs of bytes.
/// Destroying it without Close sends nothing more.
class DataWriter final : public base::Writer {
 public:
  /// REQUIRES: `wire` outlives the writer, and the server answered DATA with
  /// 354. `verdict_wait` bounds the wait for the reply to the end of the data.
  DataWriter(Wire& wire, std::chrono::seconds verdict_wait)
      : wire_(wire), verdict_wait_(verdict_wait) {}

  /// Fails with the wire's failure, or after Close.
  base::Status Write(std::string_view data) override;

  /// Ends the data: CR LF when the last line is unfinished (only LF after a
  /// lone CR), then ".\r\n"; flushes, and reads the server's verdict. On
  /// 250, when every byte of the data and its end went out, the 250 reply
  /// itself (its text names the message in the server's log); otherwise the
  /// reply error or the transport's failure while reading it, or, when the
  /// reply was 250, the first failure while sending. No reply within
  /// `verdict_wait` reads "no reply from the server within N s to the end of
  /// the data". A second call fails.
  base::Result<Reply> Close();

 private:
  base::Status pass(std::string_view data);

  base::Status write_failure_;  // the first failure while sending
  Wire& wire_;
  std::chrono::seconds verdict_wait_;
  bool at_line_begin_ = true;
  bool after_cr_ = false;  // the last byte passed on was a CR
  bool closed_ = false;
};

}  // namespace larkpost::smtp
