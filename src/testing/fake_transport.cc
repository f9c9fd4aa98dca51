/*
 * Implements the client side of an in-memory connection: FakeTransport holds only a pointer to its
 * FakeServer and keeps all state there, so a test reads what the client did straight from the
 * server's public fields. Reads consume the script deque front to back, and writes append to
 * written under an optional byte limit. StartTLS and SetWaitLimit record when they happened as an
 * offset into written. Read, Write and StartTLS first check that the connection was neither closed
 * nor broken by a failed handshake.
 */
#include "testing/fake_transport.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "net/tls_config.h"

namespace larkpost::testing {

class FakeTransport final : public net::Transport {
 public:
  explicit FakeTransport(FakeServer* server) : server_(server) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    if (base::Status st = Usable(); !st.ok()) return st;
    // The wait is logged after the usability check but before the script is looked at, so a Read
    // that finds the script used up or fails still leaves a record.
    server_->read_waits.push_back(
        {server_->written.size(), server_->limit_, server_->limit_number_, server_->limit_set_at_});
    auto& script = server_->script_;
    // An empty script reads as zero bytes, the end of the stream.
    if (script.empty()) return size_t{0};
    FakeServer::Chunk& chunk = script.front();
    if (chunk.timed_out) {
      script.pop_front();
      return Expired("read from fake");
    }
    if (!chunk.error.empty()) {
      base::Status st = base::Status::Error(chunk.error);
      script.pop_front();
      return st;
    }
    // A chunk larger than buf is handed out over several Reads: a 10-byte chunk read into a 4-byte
    // buffer gives 4, 4 and 2, and only the last Read pops it, so no Read takes bytes from the
    // next chunk.
    size_t n = std::min(buf.size(), chunk.bytes.size());
    std::memcpy(buf.data(), chunk.bytes.data(), n);
    chunk.bytes.erase(0, n);
    if (chunk.bytes.empty()) script.pop_front();
    return n;
  }

  base::Status Write(std::string_view data) override {
    if (base::Status st = Usable(); !st.ok()) return st;
    // With a limit of 100 and 90 bytes already written, room is 10, so a 20-byte write stores 10
    // bytes and fails; the min keeps room at zero once written has reached the limit.
    size_t room =
        server_->write_limit_ == std::string::npos
            ? data.size()
            : server_->write_limit_ - std::min(server_->write_limit_, server_->written.size());
    // A cut write is not added to write_sizes or write_waits, which record accepted writes only.
    if (room < data.size()) {
      server_->written.append(data.substr(0, room));
      if (server_->write_times_out_) return Expired("write to fake");
      return base::Status::Error(server_->write_error_);
    }
    server_->written.append(data);
    server_->write_sizes.push_back(data.size());
    server_->write_waits.push_back(server_->limit_);
    return base::Status::OK();
  }

  base::Status StartTLS(const net::TlsClientConfig& config) override {
    if (base::Status st = Usable(); !st.ok()) return st;
    server_->tls_started_at = server_->written.size();
    server_->tls_server_name = config.server_name();
    server_->tls_wait = server_->limit_;
    // The handshake's offset, name and wait are recorded even when it fails; broken_ then makes
    // every later Read, Write and StartTLS fail.
    if (!server_->starttls_error_.empty()) {
      server_->broken_ = true;
      return base::Status::Error(server_->starttls_error_);
    }
    server_->encrypted_ = true;
    return base::Status::OK();
  }

  bool Encrypted() const override { return server_->encrypted_; }

  void SetWaitLimit(net::WaitLimit limit) override {
    server_->limit_ = limit;
    ++server_->limit_number_;
    server_->limit_set_at_ = server_->written.size();
  }

  void Close() override { server_->closed = true; }

 private:
  base::Status Expired(std::string_view what) const {
    return base::Status::Error(
        fmt::format("{}: timed out after {} ms", what, server_->limit_.bound.count()),
        base::Status::Kind::kTimedOut);
  }

  base::Status Usable() const {
    if (server_->closed) return base::Status::Error("use of closed connection");
    if (server_->broken_) return base::Status::Error("connection unusable after failed handshake");
    return base::Status::OK();
  }

  FakeServer* server_;
};

FakeServer& FakeServer::Send(std::string bytes) {
  if (!bytes.empty()) script_.push_back(Chunk{std::move(bytes), ""});
  return *this;
}

FakeServer& FakeServer::FailRead(std::string message) {
  script_.push_back(Chunk{"", std::move(message)});
  return *this;
}

FakeServer& FakeServer::TimeOutRead() {
  script_.push_back(Chunk{"", "", true});
  return *this;
}

void FakeServer::FailWritesAfter(size_t limit, std::string message) {
  write_limit_ = limit;
  write_error_ = std::move(message);
}

void FakeServer::TimeOutWritesAfter(size_t limit) {
  write_limit_ = limit;
  write_times_out_ = true;
}

std::unique_ptr<net::Transport> FakeServer::Connect(bool encrypted) {
  encrypted_ = encrypted;
  return std::make_unique<FakeTransport>(this);
}

}  // namespace larkpost::testing
