// ScriptedServer: a fake SMTP server on loopback for dialogue tests. A thread
// accepts connections and runs a script of steps on each (send text, read a
// line, read the message data, start TLS, close, answer lines by callback),
// recording everything the client sent.
//
// Typical use:
//   auto server = ScriptedServer::Start({{SendLine("220 hi"), ReadLine(),
//                                         SendLine("250 ok"), Close()}});
//   ASSERT_TRUE(server.ok()) << server.error().message();
//   ... run the client against (*server)->hostport() ...
//   const ConnectionRecord& rec = (*server)->Finish()[0];
//   EXPECT_EQ(rec.received, (std::vector<std::string>{"EHLO localhost\r\n"}));
//
// Nothing here can hang a test: every wait polls with the server's idle limit
// and its stop signal; a client that closes ends the script; the destructor
// stops the thread at once and joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "base/result.h"
#include "base/unique_fd.h"

namespace larkpost::testing {

struct Step;
struct ConnectionRecord;
using Script = std::vector<Step>;

/// Answers one client line inside a Respond step with the steps to run for
/// it (a SendLine, often; also ReadLine, ReadData, StartTLS, Close ...).
/// `line` comes without its line ending (the record keeps it raw); `record`
/// is the connection so far (record.tls tells whether TLS is on). Runs on
/// the server thread.
using Responder = std::function<Script(const std::string& line, const ConnectionRecord& record)>;

/// One step of a script; build steps with the functions below.
struct Step {
  enum class Kind {
    kSend,
    kReadLine,
    kReadData,
    kStartTLS,
    kClose,
    kStallThenClose,
    kPause,
    kSilence,
    kStopReading,
    kRespond,
  };
  Kind kind;
  std::string text;                    // kSend
  std::shared_ptr<SSL_CTX> tls;        // kStartTLS
  std::chrono::milliseconds stall{0};  // kStallThenClose, kPause; kReadData: the pause
  Responder responder;                 // kRespond
  size_t chunk = 0;                    // kReadData: bytes between pauses; 0: no pauses
  size_t limit = 0;                    // kReadData: the most bytes read; 0: no limit
};

/// Sends `bytes` exactly as given.
Step Send(std::string bytes);
/// Sends `line` followed by CR LF.
Step SendLine(std::string line);
/// Reads one line (up to and including LF) and records it raw. A client that
/// closes first ends the script (what it sent of the line is recorded).
Step ReadLine();
/// Reads message data up to and including the end-of-data line (".\r\n" at
/// the start of a line) and records all of it, raw, as one entry. A client
/// that closes first ends the script; the partial data is recorded.
Step ReadData();
/// Reads the first `bytes` bytes of the message data (all of it, when the
/// end-of-data line comes first) and records them as one entry; whatever
/// follows stays unread (a server that gives up in the middle of the upload).
Step ReadDataPart(size_t bytes);
/// Runs a server-side TLS handshake with `ctx` on the connection (for
/// STARTTLS, or first of all for implicit TLS); afterwards every step goes
/// through TLS. Records the outcome (tls, sni, tls_version, cipher,
/// client_groups). A failed handshake ends the script with its reason in
/// `error`; so do bytes the client sent after its last line and before the
/// handshake (they would be plain text smuggled into the TLS session).
Step StartTLS(std::shared_ptr<SSL_CTX> ctx);
/// Closes the connection (without TLS close_notify) and ends the script.
Step Close();
/// ReadData at a slow but steady pace: a pause of `pause` after every
/// `chunk` bytes.
Step ReadDataSlowly(size_t chunk, std::chrono::milliseconds pause);
/// Reads nothing for `duration`, then closes the connection and ends the
/// script. Keep it short; the server's stop signal cuts it off.
Step StallThenClose(std::chrono::milliseconds duration);
/// Does nothing for `duration`, then goes on with the script (a slow
/// server). The server's stop signal cuts it off.
Step Pause(std::chrono::milliseconds duration);
/// A server that went silent: answers nothing, but reads on and records
/// whatever the client still sends as one entry, until the client closes
/// the connection (the normal end) or the idle limit.
Step Silence();
/// A server that stopped reading: reads and sends nothing more, and holds
/// the connection open until the server is stopped (Stop() or the
/// destructor), so that the client's writes block once the buffers are
/// full. Ends the script with the error "server stopped".
Step StopReading();
/// Reads lines until the connection ends, recording each and running the
/// steps `responder` returns for it. A client closing between lines ends the
/// step (and the script) normally; a Close among the returned steps ends it
/// too.
Step Respond(Responder responder);

/// What happened on one connection, in order.
struct ConnectionRecord {
  bool accepted = false;              // a client connected for this script
  std::vector<std::string> received;  // each line (raw, with its CR LF) and each
                                      // ReadData block, in the order they came
  bool tls = false;                   // a server-side handshake completed
  std::string sni;                    // server name the client asked for; "" when none
  std::string tls_version;            // e.g. "TLSv1.3"
  std::string cipher;                 // OpenSSL's name of the negotiated suite
  std::vector<int> client_groups;     // the client's supported groups (NIDs), in its order
  std::string error;                  // why the script stopped early; "" when it ran to
                                      // its end, a Close, or a client closing inside Respond
  /// When a Silence or StopReading step began, and when the client closed the
  /// connection during a Silence: how long a client waited on a quiet server.
  /// The epoch of the clock when that did not happen.
  std::chrono::steady_clock::time_point quiet_since;
  std::chrono::steady_clock::time_point client_left;
};

/// A fake SMTP server running one script per accepted connection, one
/// connection after another, on its own thread. Not copyable or movable.
class ScriptedServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // or "::1"
    /// How long any single wait for the client (to connect, send or read)
    /// may last before the script gives up; a safety net, not a timer tests
    /// rely on.
    std::chrono::milliseconds idle_limit{30000};
  };

  /// Listens on `options.address`, port 0 (the kernel picks), and starts the
  /// thread, which accepts scripts.size() connections in turn. Fails when
  /// the address cannot be bound (e.g. "::1" on a host without IPv6).
  static base::Result<std::unique_ptr<ScriptedServer>> Start(std::vector<Script> scripts,
                                                             Options options);
  static base::Result<std::unique_ptr<ScriptedServer>> Start(std::vector<Script> scripts) {
    return Start(std::move(scripts), Options());
  }

  /// Stops the thread wherever it waits and joins it.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return port_; }
  /// "127.0.0.1:<port>" or "[::1]:<port>".
  std::string hostport() const;

  /// Waits until every script has ended (its steps done, the client gone, or
  /// the idle limit reached) and returns one record per script, in order; a
  /// script whose client never came has accepted == false. Call it after the
  /// client is finished (closed), or it waits for the idle limit.
  const std::vector<ConnectionRecord>& Finish();
  /// Finish, after stopping the thread wherever it waits: for scripts that
  /// wait on by design (StopReading).
  const std::vector<ConnectionRecord>& Stop();

 private:
  // Only Start can name it, so only Start constructs.
  struct Key {
    explicit Key() = default;
  };

 public:
  ScriptedServer(Key, base::UniqueFd listener, base::UniqueFd wake, uint16_t port, Options options,
                 std::vector<Script> scripts);

 private:
  void serve();
  base::UniqueFd acceptClient(ConnectionRecord& rec);

  base::UniqueFd listener_;
  base::UniqueFd wake_;  // eventfd: readable once the destructor asks the thread to stop
  uint16_t port_;
  Options options_;
  std::vector<Script> scripts_;
  std::vector<ConnectionRecord> records_;  // written by the thread; read after it ended
  std::thread thread_;
};

}  // namespace larkpost::testing
