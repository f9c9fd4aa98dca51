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

  /// Fails with the wire's failure, or after End or Close. After a failed
  /// write nothing more is sent: every later write fails with the first
  /// failure.
  base::Status Write(std::string_view data) override;

  /// Ends the data: CR LF when the last line is unfinished (only LF after a
  /// lone CR), then ".\r\n", and flushes. Fails as Write; a second call
  /// does nothing.
  base::Status End();

  /// True once a write to the server failed: the message cannot reach it
  /// whole.
  bool SendFailed() const { return !write_failure_.ok(); }
  /// That first failure while sending; OK while none.
  const base::Status& SendFailure() const { return write_failure_; }

  /// After a failed send, the server's refusal, if it sent one. A server
  /// that refuses a message in the middle of the upload (too large, say) may
  /// send its reply and close the connection, and the write then fails with
  /// only "Broken pipe"; so the reply it already sent is read, waiting at
  /// most `wait`, and when it is a refusal (4xx or 5xx), its ReplyError is
  /// returned: "552 5.3.4 Message size exceeds fixed limit". OK when nothing
  /// failed, after an expired wait, and when no refusal came.
  base::Status Refusal(std::chrono::seconds wait);

  /// Ends the data as End does, unless End ran, and reads the server's
  /// verdict. On
  /// 250, when every byte of the data and its end went out, the 250 reply
  /// itself (its text names the message in the server's log); otherwise the
  /// reply error or the transport's failure while reading it, or, when the
  /// reply was 250, the first failure while sending. No reply within
  /// `verdict_wait` reads "no reply from the server within N s to the end of
  /// the data". Once the end of the data went out, a stop signal does not
  /// cut the wait for the verdict short. A second call fails.
  base::Result<Reply> Close();

 private:
  base::Status pass(std::string_view data);

  base::Status write_failure_;  // the first failure while sending
  Wire& wire_;
  std::chrono::seconds verdict_wait_;
  bool at_line_begin_ = true;
  bool after_cr_ = false;  // the last byte passed on was a CR
  bool ended_ = false;     // the end-of-data line was written, or its write failed
  bool closed_ = false;
};

}  // namespace larkpost::smtp
