// The session's buffered wire: one output buffer, and reads cut into lines.

#include "smtp/wire.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace larkpost::smtp {
namespace {

base::Status ClosedError() { return base::Status::Error("connection already closed"); }

}  // namespace

Wire::Wire(std::unique_ptr<net::Transport> transport) : transport_(std::move(transport)) {
  out_.reserve(kOutputBufferSize);
}

base::Status Wire::unusable() const {
  if (!timed_out_.ok()) return timed_out_;
  if (!stopped_.ok()) return stopped_;
  if (closed_) return ClosedError();
  return base::Status::OK();
}

base::Status Wire::failed(base::Status st) {
  if (st.stopped()) {
    // The transport closed the connection; the stop is the reason every
    // later call gives.
    Close();
    stopped_ = st;
    return st;
  }
  if (!st.timed_out()) return st;
  Close();
  timed_out_ = base::Status::Error(expired_.empty() ? st.message() : expired_,
                                   base::Status::Kind::kTimedOut);
  return timed_out_;
}

void Wire::Bound(net::WaitLimit limit, std::string expired) {
  expired_ = std::move(expired);
  if (!closed_) transport_->SetWaitLimit(limit);
}

base::Result<std::string> Wire::ReadLine() {
  if (base::Status st = unusable(); !st.ok()) return st;
  std::string line;
  for (;;) {
    const char* begin = in_.data() + in_begin_;
    size_t available = in_end_ - in_begin_;
    const void* lf = std::memchr(begin, '\n', available);
    size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - begin) + 1 : available;
    if (line.size() + take > kMaxLineSize + 2) {
      return base::Status::Error("reply line too long");
    }
    line.append(begin, take);
    in_begin_ += take;
    if (lf) break;
    auto n = transport_->Read(std::span<char>(in_.data(), in_.size()));
    if (!n.ok()) return failed(n.error());
    if (*n == 0) {
      return base::Status::Error("connection closed by server", base::Status::Kind::kTransient);
    }
    in_begin_ = 0;
    in_end_ = *n;
  }
  line.pop_back();  // LF
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

base::Status Wire::Write(std::string_view data) {
  if (base::Status st = unusable(); !st.ok()) return st;
  // Copying a piece as large as the buffer gains nothing: it goes to the
  // transport as it is, after what is buffered, in one call.
  if (data.size() >= kOutputBufferSize) {
    if (base::Status st = Flush(); !st.ok()) return st;
    return failed(transport_->Write(data));
  }
  while (!data.empty()) {
    if (out_.size() == kOutputBufferSize) {
      if (base::Status st = Flush(); !st.ok()) return st;
    }
    size_t take = std::min(data.size(), kOutputBufferSize - out_.size());
    out_.append(data.data(), take);
    data.remove_prefix(take);
  }
  return base::Status::OK();
}

base::Status Wire::Flush() {
  if (base::Status st = unusable(); !st.ok()) return st;
  if (out_.empty()) return base::Status::OK();
  base::Status st = transport_->Write(out_);
  // After a failed write an unknown part went out; retrying it would garble
  // the stream, so the buffer is dropped either way.
  out_.clear();
  return failed(std::move(st));
}

base::Status Wire::WriteLine(std::string_view line) {
  if (base::Status st = Write(line); !st.ok()) return st;
  if (base::Status st = Write("\r\n"); !st.ok()) return st;
  return Flush();
}

base::Status Wire::StartTLS(const net::TlsClientConfig& config) {
  if (base::Status st = unusable(); !st.ok()) return st;
  in_begin_ = in_end_ = 0;
  return failed(transport_->StartTLS(config));
}

void Wire::Close() {
  if (closed_) return;
  closed_ = true;
  out_.clear();
  transport_->Close();
}

}  // namespace larkpost::smtp
