// FakeServer and its FakeTransport: a scripted SMTP peer in memory that
// replays the server's bytes and records everything the client wrote.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/transport.h"

namespace larkpost::testing {

/// The far end of a fake connection, owned by the test. The script is a list
/// of chunks the server sends; a Read never spans two chunks, so a client
/// reading one reply at a time never sees the next one early. Once the script
/// is used up, Read reports the end of the stream: a script that stops early
/// is a server that closed the connection.
class FakeServer {
 public:
  /// Appends bytes the server sends.
  FakeServer& Send(std::string bytes);
  /// Appends a read failure with `message`; later chunks still follow.
  FakeServer& FailRead(std::string message);
  /// Appends a read whose wait expires: the failure "read from fake: timed
  /// out after <bound>", of kind kTimedOut.
  FakeServer& TimeOutRead();
  /// Client writes fail with `message` once `limit` bytes in total were
  /// accepted (a write crossing the limit is cut there and fails).
  void FailWritesAfter(size_t limit, std::string message = "broken pipe");
  /// The same with writes whose wait expires, as TimeOutRead.
  void TimeOutWritesAfter(size_t limit);
  /// StartTLS fails with `message`, leaving the transport unusable.
  void FailStartTLS(std::string message) { starttls_error_ = std::move(message); }

  /// A transport connected to this server. `encrypted` as after DialTLS.
  /// REQUIRES: the server outlives the transport.
  std::unique_ptr<net::Transport> Connect(bool encrypted = false);

  /// Every byte the client wrote, in order.
  std::string written;
  /// The size of each accepted write call.
  std::vector<size_t> write_sizes;
  /// written.size() when the client started TLS; npos if it never did.
  size_t tls_started_at = std::string::npos;
  /// The server name of the settings StartTLS was given.
  std::string tls_server_name;
  /// The client closed the connection.
  bool closed = false;
  /// The wait limit in force at each Read, with written.size() then, and
  /// which SetWaitLimit call set that limit (counted from 1; 0: none yet),
  /// with written.size() at that call: a kWhole bound counts from there.
  struct Wait {
    size_t written;
    net::WaitLimit limit;
    size_t limit_number = 0;
    size_t limit_set_at = 0;
  };
  std::vector<Wait> read_waits;
  /// The wait limit in force at each accepted Write, as write_sizes.
  std::vector<net::WaitLimit> write_waits;
  /// The wait limit in force when the client started TLS.
  net::WaitLimit tls_wait;
  /// What is left of the script was never read.
  bool ScriptUsedUp() const { return script_.empty(); }

 private:
  friend class FakeTransport;
  struct Chunk {
    std::string bytes;
    std::string error;       // non-empty: this Read fails
    bool timed_out = false;  // the Read's wait expires
  };
  std::deque<Chunk> script_;
  size_t write_limit_ = std::string::npos;
  std::string write_error_;
  bool write_times_out_ = false;
  net::WaitLimit limit_;     // set by the client
  size_t limit_number_ = 0;  // SetWaitLimit calls so far
  size_t limit_set_at_ = 0;  // written.size() at the last one
  std::string starttls_error_;
  bool broken_ = false;  // a failed handshake left the connection unusable
  bool encrypted_ = false;
};

}  // namespace larkpost::testing
