// The DATA phase writer: dot-stuffing and CR LF line ends over whole buffers.

#include "smtp/data_writer.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace larkpost::smtp {
namespace {

using Bytes = unsigned char __attribute__((vector_size(16)));

// Marks, in the 16 bytes from `p`, each LF not preceded by CR and each dot
// preceded by LF. REQUIRES: p[-1] is readable.
inline Bytes toMend(const char* p) {
  Bytes here;
  Bytes before;
  std::memcpy(&here, p, sizeof here);
  std::memcpy(&before, p - 1, sizeof before);
  return ((here == '\n') & (before != '\r')) | ((here == '.') & (before == '\n'));
}

// The first place at or after `from` that the writer must mend: an LF not
// preceded by CR, or a dot preceded by LF; `n` when there is none. 64 bytes
// are looked at together, as four GCC vectors that compile to SIMD
// instructions wherever there are some: a message is mostly base64 and
// quoted-printable lines with CR LF line ends and no dot after them, so
// nearly every block passes at once.
// REQUIRES: 1 <= from.
size_t nextToMend(const char* p, size_t n, size_t from) {
  size_t i = from;
  for (; i + 64 <= n; i += 64) {
    const Bytes found =
        toMend(p + i) | toMend(p + i + 16) | toMend(p + i + 32) | toMend(p + i + 48);
    uint64_t halves[2];
    static_assert(sizeof halves == sizeof found);
    std::memcpy(halves, &found, sizeof halves);
    if ((halves[0] | halves[1]) != 0) break;
  }
  for (; i < n; ++i) {
    if ((p[i] == '\n' && p[i - 1] != '\r') || (p[i] == '.' && p[i - 1] == '\n')) return i;
  }
  return n;
}

}  // namespace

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
  // The first byte is judged against what the last write ended with.
  const bool first_needs_care = (p[0] == '\n' && !after_cr_) || (p[0] == '.' && at_line_begin_);
  for (size_t at = first_needs_care ? 0 : nextToMend(p, n, 1); at < n;
       at = nextToMend(p, n, at + 1)) {
    if (base::Status st = wire_.Write(data.substr(run, at - run)); !st.ok()) return st;
    if (p[at] == '\n') {
      // Bare LF: CR LF in its place.
      if (base::Status st = wire_.Write("\r\n"); !st.ok()) return st;
      run = at + 1;
    } else {
      // A dot that begins a line: one more in front of it.
      if (base::Status st = wire_.Write("."); !st.ok()) return st;
      run = at;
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
