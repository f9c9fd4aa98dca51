// The DATA phase writer: dot-stuffing and CR LF line ends over whole buffers.

#include "smtp/data_writer.h"

#include <cstring>

#include <fmt/format.h>

namespace larkpost::smtp {

base::Status DataWriter::Write(std::string_view data) {
  if (closed_ || ended_) return base::Status::Error("data writer already closed");
  // Bytes after a gap would garble the message; the connection is of no
  // more use for it.
  if (!write_failure_.ok()) return write_failure_;
  base::Status st = pass(data);
  if (!st.ok()) write_failure_ = st;
  return st;
}

base::Status DataWriter::End() {
  if (closed_) return base::Status::Error("data writer already closed");
  if (ended_) return write_failure_;
  ended_ = true;
  if (!write_failure_.ok()) return write_failure_;
  std::string_view tail = ".\r\n";
  if (after_cr_) {
    tail = "\n.\r\n";
  } else if (!at_line_begin_) {
    tail = "\r\n.\r\n";
  }
  base::Status sent = wire_.Write(tail);
  if (sent.ok()) sent = wire_.Flush();
  write_failure_ = sent;
  return sent;
}

base::Status DataWriter::Refusal(std::chrono::seconds wait) {
  // A wait that expired closed the connection; nothing more can be read.
  if (write_failure_.ok() || wire_.TimedOut() || wire_.Closed()) return base::Status::OK();
  wire_.Bound(net::WaitLimit{wait, net::WaitLimit::Kind::kWhole}, "");
  base::Result<Reply> reply = wire_.ReadReply(kAnyCode);
  // A success reply to a cut message means nothing.
  if (reply.ok() && reply->code >= 400) return ReplyError(*reply);
  return base::Status::OK();
}

base::Status DataWriter::pass(std::string_view data) {
  if (data.empty()) return base::Status::OK();
  const char* p = data.data();
  const size_t n = data.size();
  size_t run = 0;  // start of the bytes not yet passed on
  if (at_line_begin_ && p[0] == '.') {
    if (base::Status st = wire_.Write("."); !st.ok()) return st;
  }
  size_t pos = 0;
  while (pos < n) {
    const void* found = std::memchr(p + pos, '\n', n - pos);
    if (!found) break;
    size_t lf = static_cast<size_t>(static_cast<const char*>(found) - p);
    bool paired = lf > 0 ? p[lf - 1] == '\r' : after_cr_;
    if (!paired) {
      // Bare LF: pass on the run before it, then CR LF in its place.
      if (base::Status st = wire_.Write(data.substr(run, lf - run)); !st.ok()) return st;
      if (base::Status st = wire_.Write("\r\n"); !st.ok()) return st;
      run = lf + 1;
    }
    pos = lf + 1;
    if (pos < n && p[pos] == '.') {
      if (base::Status st = wire_.Write(data.substr(run, pos - run)); !st.ok()) return st;
      if (base::Status st = wire_.Write("."); !st.ok()) return st;
      run = pos;
    }
  }
  if (base::Status st = wire_.Write(data.substr(run)); !st.ok()) return st;
  at_line_begin_ = p[n - 1] == '\n';
  after_cr_ = p[n - 1] == '\r';
  return base::Status::OK();
}

base::Result<Reply> DataWriter::Close() {
  if (closed_) return base::Status::Error("data writer already closed");
  (void)End();
  closed_ = true;
  // RFC 5321 section 4.5.3.2.6: the server may take long to decide on the
  // message; the wait counts from the end of the data.
  // Once the end-of-data line went out, the message is the server's to
  // accept: a stop signal waits for the verdict, so that the files of an
  // accepted message are known as such and never mailed again.
  wire_.Bound(net::WaitLimit{verdict_wait_, net::WaitLimit::Kind::kWhole, SendFailed()},
              fmt::format("no reply from the server within {} s to the end of the data",
                          verdict_wait_.count()));
  // The verdict is read even after a failed send: a refusal (a message too
  // large, say) tells why the server stopped reading.
  base::Result<Reply> verdict = wire_.ReadReply(250);
  if (!verdict.ok()) return verdict;
  // A 250 after bytes that never went out cannot be the acceptance of this
  // message, and the 250 decides that the sent files are let go.
  if (!write_failure_.ok()) return write_failure_;
  return verdict;
}

}  // namespace larkpost::smtp
