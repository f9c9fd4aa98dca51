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

base::Result<std::string> Wire::ReadLine() {
  if (closed_) return ClosedError();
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
    if (!n.ok()) return n.error();
    if (*n == 0) return base::Status::Error("connection closed by server");
    in_begin_ = 0;
    in_end_ = *n;
  }
  line.pop_back();  // LF
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

base::Status Wire::Write(std::string_view data) {
  if (closed_) return ClosedError();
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
  if (closed_) return ClosedError();
  if (out_.empty()) return base::Status::OK();
  base::Status st = transport_->Write(out_);
  // After a failed write an unknown part went out; retrying it would garble
  // the stream, so the buffer is dropped either way.
  out_.clear();
  return st;
}

base::Status Wire::WriteLine(std::string_view line) {
  if (base::Status st = Write(line); !st.ok()) return st;
  if (base::Status st = Write("\r\n"); !st.ok()) return st;
  return Flush();
}

base::Status Wire::StartTLS(const net::TlsClientConfig& config) {
  if (closed_) return ClosedError();
  in_begin_ = in_end_ = 0;
  return transport_->StartTLS(config);
}

void Wire::Close() {
  if (closed_) return;
  closed_ = true;
  out_.clear();
  transport_->Close();
}

}  // namespace larkpost::smtp
