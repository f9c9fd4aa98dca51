/*
 * Runs a fake SMTP server on one background thread: Start binds a loopback listener and launches
 * serve, which accepts one client per script, in order, and hands each socket to a Connection that
 * executes that script's steps. Connection keeps unread client bytes in in_, reads through fill
 * and writes through sendAll, in plain text or through OpenSSL once a StartTLS step succeeds, and
 * writes what it sees into the script's ConnectionRecord. One eventfd is polled by every wait as
 * the stop signal; Stop writes it and nothing reads it back, so it ends every current and later
 * wait.
 */
#include "testing/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>

#include "net/openssl_handles.h"
#include "net/socket_bio.h"
#include "net/tls_error.h"

namespace larkpost::testing {
namespace {

using std::chrono::milliseconds;

// kEnd ends the whole script (a close, the client's end of stream, or a recorded failure); kNext
// goes on to the next step.
enum class Flow { kNext, kEnd };

std::string errnoText(std::string_view context, int err) {
  return base::ErrnoError(context, err).message();
}

// One accepted connection running its script. The socket is non-blocking and
// every wait goes through wait(), so the stop signal and the idle limit
// always apply.
class Connection {
 public:
  // wake_fd is borrowed from the server, which outlives the connection; rec points into the
  // server's records.
  Connection(base::UniqueFd fd, int wake_fd, milliseconds idle, ConnectionRecord* rec)
      : fd_(std::move(fd)), wake_fd_(wake_fd), idle_(idle), rec_(rec) {}

  // Runs `steps` in order; kEnd once the connection ended.
  Flow Run(const Script& steps) {
    for (const Step& s : steps) {
      if (step(s) == Flow::kEnd) return Flow::kEnd;
    }
    return Flow::kNext;
  }

 private:
  Flow step(const Step& s) {
    switch (s.kind) {
      case Step::Kind::kSend:
        return sendAll(s.text) ? Flow::kNext : Flow::kEnd;
      case Step::Kind::kReadLine: {
        std::string line;
        return readLine(&line, false);
      }
      case Step::Kind::kReadData: {
        // Pacing lives on the connection because fill reads it; chunk_ is reset afterwards so
        // later reads are not paced.
        chunk_ = s.chunk;
        pause_ = s.stall;
        paced_ = 0;
        Flow flow = readData(s.limit);
        chunk_ = 0;
        return flow;
      }
      case Step::Kind::kStartTLS:
        return startTLS(s.tls.get());
      case Step::Kind::kClose:
        close();
        return Flow::kEnd;
      case Step::Kind::kStallThenClose:
        return stallThenClose(s.stall);
      case Step::Kind::kPause:
        // A pause cut short by the stop signal ends the script with that reason.
        return pause(s.stall) ? Flow::kNext : fail("server stopped");
      case Step::Kind::kSilence:
        return silence();
      case Step::Kind::kStopReading:
        rec_->quiet_since = std::chrono::steady_clock::now();
        // An infinite pause: only the stop signal or a poll failure ends it.
        pause(milliseconds::max());
        return fail("server stopped");
      case Step::Kind::kRespond:
        return respond(s.responder);
    }
    return fail("unknown step");
  }

  Flow fail(std::string why) {
    // The first reason wins, so a later failure on the way out does not overwrite the cause.
    if (rec_->error.empty()) rec_->error = std::move(why);
    return Flow::kEnd;
  }
  bool failed(std::string why) {
    fail(std::move(why));
    return false;
  }

  // Waits until the socket is ready for `events`; false (with the reason
  // recorded) when the server is stopping or the client stayed idle too long.
  bool wait(short events) {
    // Polling the wake descriptor with the socket lets a stop interrupt a wait that could
    // otherwise last the whole idle limit.
    pollfd fds[2] = {{fd_.get(), events, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, static_cast<int>(idle_.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(errnoText("poll", errno));
      if (n == 0) return failed(fmt::format("client idle for {} ms", idle_.count()));
      // A stop takes precedence even when the socket is ready too.
      if (fds[1].revents != 0) return failed("server stopped");
      return true;
    }
  }

  // Appends what the client sends next to in_. False at the client's end of
  // the stream (eof_ set, no error) or on a failure (recorded).
  bool fill() {
    // After the client's end of stream no read is tried, so callers may call fill repeatedly.
    if (eof_) return false;
    // Paced reading (ReadDataSlowly): a pause after every chunk_ bytes.
    size_t want = buf_.size();
    if (chunk_ > 0) {
      // The pause happens at the next fill, not right after a chunk, so a step ending exactly on a
      // chunk boundary does not wait.
      if (paced_ >= chunk_) {
        if (!pause(pause_)) return failed("server stopped");
        paced_ = 0;
      }
      // Example: chunk_ 100 and paced_ 60, so this read asks for at most 40 bytes; at 100 the next
      // fill pauses first.
      want = std::min(want, chunk_ - paced_);
    }
    for (;;) {
      if (ssl_) {
        size_t n = 0;
        int ret = SSL_read_ex(ssl_.get(), buf_.data(), want, &n);
        if (ret == 1) {
          in_.append(buf_.data(), n);
          paced_ += n;
          return true;
        }
        int code = SSL_get_error(ssl_.get(), ret);
        // TLS may need the socket writable even to read, so the poll direction follows the error
        // code.
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
          if (!wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return false;
          continue;
        }
        // ZERO_RETURN is a close_notify; with SSL_OP_IGNORE_UNEXPECTED_EOF a bare TCP close is
        // reported the same way, and both are a normal end.
        if (code != SSL_ERROR_ZERO_RETURN) {
          return failed(net::SslCallError("server read", ssl_.get(), ret).message());
        }
        eof_ = true;
        return false;
      }
      ssize_t n = ::recv(fd_.get(), buf_.data(), want, 0);
      if (n > 0) {
        in_.append(buf_.data(), static_cast<size_t>(n));
        paced_ += static_cast<size_t>(n);
        return true;
      }
      if (n == 0) {
        eof_ = true;
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait(POLLIN)) return false;
        continue;
      }
      return failed(errnoText("server read", errno));
    }
  }

  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      if (ssl_) {
        size_t n = 0;
        int ret = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
        if (ret == 1) {
          data.remove_prefix(n);
          continue;
        }
        int code = SSL_get_error(ssl_.get(), ret);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
          if (!wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return false;
          continue;
        }
        return failed(net::SslCallError("server write", ssl_.get(), ret).message());
      }
      // MSG_NOSIGNAL turns a write to a closed client into an error instead of a SIGPIPE that
      // would kill the test process.
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait(POLLOUT)) return false;
      } else if (errno != EINTR) {
        return failed(errnoText("server write", errno));
      }
    }
    return true;
  }

  // Reads and records one line. Inside Respond (`between_commands`), a client
  // closing before the next line is the normal end.
  Flow readLine(std::string* line, bool between_commands) {
    // Only bytes added since the last look are searched for LF, so a line arriving in pieces is
    // scanned once.
    size_t scanned = 0;
    for (;;) {
      if (size_t lf = in_.find('\n', scanned); lf != std::string::npos) {
        *line = in_.substr(0, lf + 1);
        in_.erase(0, lf + 1);
        rec_->received.push_back(*line);
        return Flow::kNext;
      }
      scanned = in_.size();
      if (fill()) continue;
      // fill failed before the end of stream, so it has already recorded why.
      if (!eof_) return Flow::kEnd;
      if (in_.empty()) {
        if (between_commands) return Flow::kEnd;
        return fail("client closed the connection instead of sending a line");
      }
      // The partial line is still recorded, e.g. "QU" when the client closes after sending only
      // those bytes.
      rec_->received.push_back(std::move(in_));
      in_.clear();
      return fail("client closed the connection in the middle of a line");
    }
  }

  // The end of the data is ".\r\n" at the start of a line (RFC 5321 4.1.1.4);
  // the data itself starts at the start of a line. With a `limit`, stops
  // after that many bytes.
  Flow readData(size_t limit) {
    size_t scanned = 0;
    for (;;) {
      size_t end = std::string::npos;
      // The data begins at a line start, so ".\r\n" at offset 0 is an end line with no CR LF
      // before it.
      if (in_.compare(0, 3, ".\r\n") == 0) {
        end = 3;
      } else if (size_t at = in_.find("\r\n.\r\n", scanned); at != std::string::npos) {
        end = at + 5;
      }
      // Whichever comes first wins: limit 10 with the terminator ending at 30 cuts at 10, while 5
      // buffered bytes and no terminator keep reading.
      if (limit > 0 && std::min(end, in_.size()) >= limit) end = limit;
      if (end != std::string::npos) {
        rec_->received.push_back(in_.substr(0, end));
        in_.erase(0, end);
        return Flow::kNext;
      }
      // The 5-byte terminator can straddle the old end of in_, so the search restarts 4 bytes
      // back: in_ ending in "end\r\n" plus an arriving ".\r\n" is then found.
      scanned = in_.size() < 4 ? 0 : in_.size() - 4;
      if (fill()) continue;
      if (!eof_) return Flow::kEnd;
      if (!in_.empty()) rec_->received.push_back(std::move(in_));
      in_.clear();
      return fail("client closed the connection before the end of the data");
    }
  }

  // False when the server is stopping.
  bool pause(milliseconds duration) {
    pollfd wake{wake_fd_, POLLIN, 0};
    // milliseconds::max waits for the stop signal alone; poll takes -1 as no timeout.
    const int timeout = duration == milliseconds::max() ? -1 : static_cast<int>(duration.count());
    int n;
    while ((n = ::poll(&wake, 1, timeout)) < 0 && errno == EINTR) {
    }
    // Only a timeout means the full duration passed; a readable wake descriptor or a poll error
    // gives false.
    return n == 0;
  }

  Flow silence() {
    rec_->quiet_since = std::chrono::steady_clock::now();
    // fill returns false at the end of stream, the idle limit or a stop.
    while (fill()) {
    }
    // client_left is set only when the client really closed, not when the idle limit or a stop
    // ended the wait.
    if (eof_) rec_->client_left = std::chrono::steady_clock::now();
    if (!in_.empty()) rec_->received.push_back(std::move(in_));
    in_.clear();
    return Flow::kEnd;  // the client's close, or the reason fill() recorded
  }

  Flow startTLS(SSL_CTX* ctx) {
    // Bytes already buffered in plain text would be taken as TLS input: "STARTTLS\r\nEHLO x\r\n"
    // after one ReadLine leaves the 8 bytes of "EHLO x\r\n".
    if (!in_.empty()) {
      return fail(fmt::format("client sent {} bytes before the TLS handshake", in_.size()));
    }
    // Stale errors on this thread's OpenSSL queue would otherwise be reported as this setup's.
    ERR_clear_error();
    net::SslPtr ssl(SSL_new(ctx));
    net::BioPtr bio = net::NewSocketBio(fd_.get());
    if (!ssl || !bio) return fail(net::OpenSslError("server TLS setup").message());
    // The SSL object takes ownership of the one BIO used for both directions, so the BioPtr gives
    // it up first.
    BIO* b = bio.release();
    SSL_set_bio(ssl.get(), b, b);
    // Clients may drop the connection without close_notify; that is an end.
    SSL_set_options(ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_set_accept_state(ssl.get());
    for (;;) {
      int ret = SSL_do_handshake(ssl.get());
      if (ret == 1) break;
      int code = SSL_get_error(ssl.get(), ret);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        if (!wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return Flow::kEnd;
        continue;
      }
      return fail(net::SslCallError("TLS handshake", ssl.get(), ret).message());
    }
    rec_->tls = true;
    const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    rec_->sni = sni ? sni : "";
    rec_->tls_version = SSL_get_version(ssl.get());
    rec_->cipher = SSL_get_cipher_name(ssl.get());
    // A call with no buffer returns the count; the second fills client_groups with that many NIDs.
    int count = static_cast<int>(SSL_get1_groups(ssl.get(), nullptr));
    rec_->client_groups.assign(count > 0 ? static_cast<size_t>(count) : 0, 0);
    if (count > 0) SSL_get1_groups(ssl.get(), rec_->client_groups.data());
    // ssl_ is set only after a completed handshake, so fill and sendAll switch to TLS only then.
    ssl_ = std::move(ssl);
    return Flow::kNext;
  }

  Flow stallThenClose(milliseconds duration) {
    // The connection closes even when a stop cut the stall short, so the client sees an end of
    // stream either way.
    bool stopped = !pause(duration);
    close();
    return stopped ? fail("server stopped") : Flow::kEnd;
  }

  Flow respond(const Responder& responder) {
    for (;;) {
      std::string line;
      if (readLine(&line, true) == Flow::kEnd) return Flow::kEnd;
      // readLine returns a line only when it ends in LF; the CR before it is optional.
      line.pop_back();  // LF
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The responder's steps run on this connection, and a kEnd from them, such as a Close, ends
      // the whole Respond step.
      if (Run(responder(line, *rec_)) == Flow::kEnd) return Flow::kEnd;
    }
  }

  void close() {
    ssl_.reset();
    fd_.reset();
  }

  base::UniqueFd fd_;
  int wake_fd_;
  milliseconds idle_;
  ConnectionRecord* rec_;
  net::SslPtr ssl_;  // freed before fd_ closes
  std::string in_;    // received, not yet consumed by a step
  bool eof_ = false;
  size_t chunk_ = 0;       // ReadDataSlowly: bytes between pauses; 0: no pauses
  milliseconds pause_{0};  // ReadDataSlowly: the pause
  size_t paced_ = 0;       // bytes read since the last pause
  std::vector<char> buf_ = std::vector<char>(64 * 1024);
};

}  // namespace

// Steps are aggregates filled by position: kind, text, tls, stall, responder, then chunk and
// limit, which default to 0.
Step Send(std::string bytes) { return Step{Step::Kind::kSend, std::move(bytes), {}, {}, {}}; }
Step SendLine(std::string line) { return Send(std::move(line) + "\r\n"); }
Step ReadLine() { return Step{Step::Kind::kReadLine, {}, {}, {}, {}}; }
Step ReadData() { return Step{Step::Kind::kReadData, {}, {}, {}, {}}; }
Step ReadDataSlowly(size_t chunk, milliseconds pause) {
  // The pause goes in stall, which readData's pacing takes as pause_.
  return Step{Step::Kind::kReadData, {}, {}, pause, {}, chunk};
}
Step ReadDataPart(size_t bytes) {
  return Step{Step::Kind::kReadData, {}, {}, {}, {}, 0, bytes};
}
Step StartTLS(std::shared_ptr<SSL_CTX> ctx) {
  return Step{Step::Kind::kStartTLS, {}, std::move(ctx), {}, {}};
}
Step Close() { return Step{Step::Kind::kClose, {}, {}, {}, {}}; }
Step StallThenClose(milliseconds duration) {
  return Step{Step::Kind::kStallThenClose, {}, {}, duration, {}};
}
Step Pause(milliseconds duration) { return Step{Step::Kind::kPause, {}, {}, duration, {}}; }
Step Silence() { return Step{Step::Kind::kSilence, {}, {}, {}, {}}; }
Step StopReading() { return Step{Step::Kind::kStopReading, {}, {}, {}, {}}; }
Step Respond(Responder responder) {
  return Step{Step::Kind::kRespond, {}, {}, {}, std::move(responder)};
}

base::Result<std::unique_ptr<ScriptedServer>> ScriptedServer::Start(std::vector<Script> scripts,
                                                                    Options options) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  // Both views alias the same zeroed storage; only the one for the parsed family is filled, and
  // port 0 lets the kernel choose.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, options.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, options.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof *v6;
  } else {
    return base::Status::Error(fmt::format("not an address: {}", options.address));
  }
  base::UniqueFd listener(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return base::ErrnoError("socket", errno);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return base::ErrnoError(fmt::format("bind {}", options.address), errno);
  }
  if (::listen(listener.get(), 16) != 0) return base::ErrnoError("listen", errno);
  // getsockname writes the chosen port back into addr; len still holds the family's size.
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::ErrnoError("getsockname", errno);
  }
  uint16_t port = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return base::ErrnoError("eventfd", errno);

  // Key{} can only be made inside the class, so only Start reaches this public constructor.
  auto server = std::make_unique<ScriptedServer>(Key{}, std::move(listener), std::move(wake), port,
                                                 std::move(options), std::move(scripts));
  // The thread holds a raw pointer; the destructor's Stop joins it before any member goes away.
  server->thread_ = std::thread([s = server.get()] { s->serve(); });
  return server;
}

// records_ is sized from scripts_, which is initialized first, so the thread writes into one fixed
// slot per script.
ScriptedServer::ScriptedServer(Key, base::UniqueFd listener, base::UniqueFd wake, uint16_t port,
                               Options options, std::vector<Script> scripts)
    : listener_(std::move(listener)),
      wake_(std::move(wake)),
      port_(port),
      options_(std::move(options)),
      scripts_(std::move(scripts)),
      records_(scripts_.size()) {}

ScriptedServer::~ScriptedServer() { Stop(); }

const std::vector<ConnectionRecord>& ScriptedServer::Stop() {
  const uint64_t one = 1;
  // Nothing reads the counter back, so the descriptor stays readable and every later poll on it
  // returns at once.
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;  // an eventfd write of 1 cannot fail short of overflow
  // After the first join, a second Stop, or the destructor after Finish, just returns the records.
  if (thread_.joinable()) thread_.join();
  return records_;
}

std::string ScriptedServer::hostport() const {
  // An IPv6 literal contains colons, so it is bracketed to keep the port apart.
  if (options_.address.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", options_.address, port_);
  }
  return fmt::format("{}:{}", options_.address, port_);
}

const std::vector<ConnectionRecord>& ScriptedServer::Finish() {
  // No stop signal is sent, so this returns only when serve ends on its own.
  if (thread_.joinable()) thread_.join();
  return records_;
}

// Waits for the next client; an invalid descriptor (with the reason in
// `rec`) when none came or the server is stopping.
base::UniqueFd ScriptedServer::acceptClient(ConnectionRecord& rec) {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // No client within the idle limit ends this and every later script.
    int n = ::poll(fds, 2, static_cast<int>(options_.idle_limit.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rec.error = errnoText("poll", errno);
    } else if (n == 0) {
      rec.error = "no client connected";
    } else if (fds[1].revents != 0) {
      rec.error = "server stopped";
    } else {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) return base::UniqueFd(fd);
      // ECONNABORTED is a client that reset before accept; waiting goes on for another client.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      rec.error = errnoText("accept", errno);
    }
    return base::UniqueFd();
  }
}

void ScriptedServer::serve() {
  for (size_t i = 0; i < scripts_.size(); ++i) {
    // The first script without a client stops the loop; that record and all later ones keep
    // accepted false.
    base::UniqueFd fd = acceptClient(records_[i]);
    if (!fd.valid()) break;
    records_[i].accepted = true;
    Connection conn(std::move(fd), wake_.get(), options_.idle_limit, &records_[i]);
    // When the steps run out, the connection closes as conn goes.
    (void)conn.Run(scripts_[i]);
  }
  // No more scripts: later clients are refused rather than left waiting.
  listener_.reset();
}

}  // namespace larkpost::testing
