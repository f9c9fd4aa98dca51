// A fast SMTP sink for the end-to-end benchmark: it accepts any mail over
// plain TCP or implicit TLS on 127.0.0.1 (and [::1], same port, where it can),
// counts the bytes of each message and throws them away. It exists so that the receiving side never limits the
// client being measured: data is read in large chunks and the end-of-data
// line is found with memchr, never byte by byte.
//
// Build: g++ -O2 -std=c++20 sink.cc -o larkpost-sink -lfmt -lssl -lcrypto
//
// Usage: larkpost-sink [--port N] [--port-file PATH] [--stats PATH]
//                      [--tls CERT KEY] [--sessions N] [--size N]
//                      [--record PATH] [--login-timing]
//
// With --port 0 (the default) a free port is chosen; --port-file receives it.
// --size N announces the SIZE extension with N (RFC 1870) and refuses a MAIL
// whose SIZE parameter is larger. --record PATH writes every byte the
// clients send (after TLS, as the dialogue reads) to PATH, so that a client's
// session can be replayed byte for byte.
// Connections are served one after another on one thread. For every message
// the sink appends one line "message bytes=N seconds=S" to the stats file (or
// standard output) before it answers 250, so a client that has seen its reply
// finds the line written. N counts the data as it crossed the wire (with its
// dot-stuffing and the CR LF before the final dot, without the final ".\r\n");
// S is the time from the 354 reply to the end-of-data line. With
// --login-timing, the first MAIL of a session after a successful AUTH also
// appends "login-to-mail seconds=S": the time from the 235 reply to that MAIL, which is what a
// client spends between logging in and its first message (planning, the
// files' opening).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace larkpost::bench {
namespace {

constexpr size_t kChunk = 256 * 1024;     // one read from the connection
constexpr size_t kMaxLine = 64 * 1024;    // longest command line accepted
constexpr int kLowWater = 64 * 1024;      // bytes that wake the sink inside data
constexpr int kDataWaitMs = 2;            // or this long, whichever comes first
constexpr int kLingerMs = 1000;           // wait for the client to close after QUIT

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_;
};

struct Options {
  uint16_t port = 0;
  std::string port_file;
  std::string stats_file;
  std::string cert_file;
  std::string key_file;
  long sessions = 0;  // 0: serve until killed
  uint64_t size = 0;  // 0: no SIZE announced
  std::string record_file;
  bool login_timing = false;  // log the time from the 235 to the first MAIL
};

void printError(std::string_view what) { fmt::print(stderr, "larkpost-sink: {}\n", what); }

std::string errnoText(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

std::string sslErrorText(std::string_view what) {
  std::string text(what);
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += fmt::format(": {}", buf);
  }
  return text;
}

template <typename T>
bool parseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<Options> parseArgs(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--port" && (v = value()) && parseNumber(v, options.port)) continue;
    if (arg == "--port-file" && (v = value())) { options.port_file = v; continue; }
    if (arg == "--stats" && (v = value())) { options.stats_file = v; continue; }
    if (arg == "--sessions" && (v = value()) && parseNumber(v, options.sessions)) continue;
    if (arg == "--size" && (v = value()) && parseNumber(v, options.size)) continue;
    if (arg == "--record" && (v = value())) { options.record_file = v; continue; }
    if (arg == "--login-timing") { options.login_timing = true; continue; }
    if (arg == "--tls" && i + 2 < argc) {
      options.cert_file = argv[++i];
      options.key_file = argv[++i];
      continue;
    }
    printError(fmt::format("bad argument {:?}", std::string(arg)));
    fmt::print(stderr,
               "usage: larkpost-sink [--port N] [--port-file PATH] [--stats PATH] "
               "[--tls CERT KEY] [--sessions N] [--size N] [--record PATH] [--login-timing]\n");
    return std::nullopt;
  }
  return options;
}

// One accepted connection, plain or TLS, with its input buffer. Commands and
// message data share the buffer, so a client that pipelines (sends QUIT right
// behind the data) loses nothing.
//
// The socket is non-blocking. While message data comes in, the receive
// low-water mark is raised, so a client that writes many small pieces (one
// line per write, or TCP_NODELAY with small buffers) wakes the sink once per
// kLowWater bytes or per kDataWaitMs instead of once per segment; the sink then
// takes little CPU from the client it measures on a small machine.
class Connection {
 public:
  // `record_fd`, when not -1, receives a copy of every byte read.
  Connection(Fd fd, SslPtr ssl, int record_fd)
      : fd_(std::move(fd)), ssl_(std::move(ssl)), record_fd_(record_fd), buf_(kChunk) {}

  bool send(std::string_view text) {
    while (!text.empty()) {
      if (ssl_) {
        size_t n = 0;
        if (SSL_write_ex(ssl_.get(), text.data(), text.size(), &n) == 1) {
          text.remove_prefix(n);
        } else if (!waitAfterSslError(SSL_get_error(ssl_.get(), 0))) {
          return false;
        }
        continue;
      }
      ssize_t n = ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL);
      if (n > 0) {
        text.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        if (!wait(POLLOUT)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // Reads one line without its CR LF. False at end of input or on an error.
  bool readLine(std::string& line) {
    for (;;) {
      if (void* lf = std::memchr(buf_.data() + begin_, '\n', end_ - begin_)) {
        size_t stop = static_cast<size_t>(static_cast<char*>(lf) - buf_.data());
        size_t len = stop - begin_;
        if (len > 0 && buf_[stop - 1] == '\r') --len;
        line.assign(buf_.data() + begin_, len);
        begin_ = stop + 1;
        return true;
      }
      if (end_ - begin_ >= kMaxLine) return false;
      if (!fill()) return false;
    }
  }

  // Reads message data up to the end-of-data line (RFC 5321 section 4.1.1.4:
  // CR LF "." CR LF, where the first CR LF may be the one ending DATA) and
  // returns the number of bytes before the final ".\r\n". The scan jumps from
  // dot to dot; only a dot at the start of a line is looked at more closely.
  std::optional<uint64_t> readData() {
    setLowWater(kLowWater);
    in_data_ = true;
    std::optional<uint64_t> bytes = scanData();
    in_data_ = false;
    setLowWater(1);
    return bytes;
  }

  // Ends the session gently: close_notify for TLS, then our half of the TCP
  // connection, then whatever the client still sends (its own close_notify)
  // is read and dropped until it closes too, for at most kLingerMs. Closing
  // with unread input would reset the connection, and the client could lose
  // the last reply.
  void shutdown() {
    if (ssl_) SSL_shutdown(ssl_.get());
    ::shutdown(fd_.get(), SHUT_WR);
    char scrap[4096];
    for (;;) {
      pollfd pfd{fd_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, kLingerMs) <= 0) return;
      ssize_t n = ::read(fd_.get(), scrap, sizeof scrap);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }

 private:
  std::optional<uint64_t> scanData() {
    uint64_t bytes = 0;
    char before[2] = {'\r', '\n'};  // the two bytes in front of buf_[begin_]
    for (;;) {
      const char* base = buf_.data() + begin_;
      const char* end = buf_.data() + end_;
      const char* p = base;
      const char* keep = end;  // bytes from here on wait for more input
      while (p < end) {
        const char* dot = static_cast<const char*>(std::memchr(p, '.', end - p));
        if (dot == nullptr) break;
        size_t off = static_cast<size_t>(dot - base);
        char b2 = off >= 2 ? dot[-2] : off == 1 ? before[1] : before[0];
        char b1 = off >= 1 ? dot[-1] : before[1];
        if (b2 == '\r' && b1 == '\n') {
          if (end - dot < 3) {
            keep = dot;
            break;
          }
          if (dot[1] == '\r' && dot[2] == '\n') {
            begin_ += off + 3;
            return bytes + off;
          }
        }
        p = dot + 1;
      }
      size_t used = static_cast<size_t>(keep - base);
      if (used >= 2) {
        before[0] = keep[-2];
        before[1] = keep[-1];
      } else if (used == 1) {
        before[0] = before[1];
        before[1] = keep[-1];
      }
      bytes += used;
      begin_ += used;
      if (!fill()) return std::nullopt;
    }
  }

  // Moves what is left to the front and reads at least one byte more. False
  // at end of input or on an error.
  bool fill() {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buf_.size()) return false;
    for (;;) {
      if (ssl_) {
        size_t n = 0;
        if (SSL_read_ex(ssl_.get(), buf_.data() + end_, buf_.size() - end_, &n) == 1) {
          record(n);
          end_ += n;
          return true;
        }
        if (!waitAfterSslError(SSL_get_error(ssl_.get(), 0))) return false;
        continue;
      }
      ssize_t n = ::read(fd_.get(), buf_.data() + end_, buf_.size() - end_);
      if (n > 0) {
        record(static_cast<size_t>(n));
        end_ += static_cast<size_t>(n);
        return true;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) return false;
      if (errno == EAGAIN && !wait(POLLIN)) return false;
    }
  }

  // Copies the `n` bytes just read behind end_ to the record.
  void record(size_t n) {
    if (record_fd_ < 0) return;
    for (size_t done = 0; done < n;) {
      ssize_t w = ::write(record_fd_, buf_.data() + end_ + done, n - done);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        printError(errnoText("writing the record"));
        record_fd_ = -1;
        return;
      }
      done += static_cast<size_t>(w);
    }
  }

  bool waitAfterSslError(int error) {
    if (error == SSL_ERROR_WANT_READ) return wait(POLLIN);
    if (error == SSL_ERROR_WANT_WRITE) return wait(POLLOUT);
    return false;
  }

  // Waits until the socket is ready. Inside message data the wait for input
  // ends after kDataWaitMs even below the low-water mark; the caller then
  // reads what is there (or waits again).
  bool wait(short events) {
    pollfd pfd{fd_.get(), events, 0};
    int timeout = events == POLLIN && in_data_ ? kDataWaitMs : -1;
    for (;;) {
      int n = ::poll(&pfd, 1, timeout);
      if (n >= 0) return true;
      if (errno != EINTR) return false;
    }
  }

  void setLowWater(int bytes) {
    // Only an optimisation: without it the sink still works, waking more often.
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
  }

  Fd fd_;
  SslPtr ssl_;
  int record_fd_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool in_data_ = false;
};

bool startsWithWord(std::string_view line, std::string_view word) {
  if (line.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = line[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return line.size() == word.size() || line[word.size()] == ' ';
}

// The SIZE parameter of a MAIL command (RFC 1870 section 6); 0 without one.
uint64_t declaredSize(std::string_view line) {
  for (size_t at = line.find(' '); at != std::string_view::npos; at = line.find(' ', at + 1)) {
    std::string_view word = line.substr(at + 1);
    word = word.substr(0, word.find(' '));
    uint64_t size = 0;
    if (startsWithWord(word.substr(0, 4), "SIZE") && word.size() > 5 && word[4] == '=' &&
        parseNumber(word.substr(5), size)) {
      return size;
    }
  }
  return 0;
}

// Serves one SMTP session; any credentials are accepted. Returns when the
// client quits or the connection ends.
void serve(Connection& conn, int stats_fd, uint64_t size_limit, bool login_timing) {
  if (!conn.send("220 localhost larkpost-sink ESMTP ready\r\n")) return;
  std::string line;
  bool timing_login = false;  // after a 235, until the first MAIL
  std::chrono::steady_clock::time_point logged_in;
  while (conn.readLine(line)) {
    bool ok = true;
    if (timing_login && startsWithWord(line, "MAIL")) {
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - logged_in;
      timing_login = false;
      std::string stat = fmt::format("login-to-mail seconds={:.3f}\n", took.count());
      if (::write(stats_fd, stat.data(), stat.size()) != static_cast<ssize_t>(stat.size())) {
        printError(errnoText("writing the stats line"));
      }
    }
    if (startsWithWord(line, "EHLO")) {
      std::string size_line = size_limit > 0 ? fmt::format("250-SIZE {}\r\n", size_limit) : "";
      ok = conn.send(fmt::format("250-localhost\r\n250-AUTH PLAIN LOGIN\r\n{}250 8BITMIME\r\n",
                                 size_line));
    } else if (startsWithWord(line, "HELO")) {
      ok = conn.send("250 localhost\r\n");
    } else if (startsWithWord(line, "AUTH")) {
      std::string_view rest = std::string_view(line).substr(4);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      std::string_view mechanism = rest.substr(0, rest.find(' '));
      bool initial = mechanism.size() < rest.size();
      std::string answer;
      if (startsWithWord(mechanism, "PLAIN")) {
        if (!initial) ok = conn.send("334 \r\n") && conn.readLine(answer);
      } else if (startsWithWord(mechanism, "LOGIN")) {
        if (!initial) ok = conn.send("334 VXNlcm5hbWU6\r\n") && conn.readLine(answer);
        ok = ok && conn.send("334 UGFzc3dvcmQ6\r\n") && conn.readLine(answer);
      } else {
        ok = conn.send("504 5.5.4 Unrecognized authentication type\r\n");
        if (!ok) return;
        continue;
      }
      if (!ok) return;
      ok = answer == "*" ? conn.send("501 5.7.0 Authentication cancelled\r\n")
                         : conn.send("235 2.7.0 Authentication successful\r\n");
      if (answer != "*" && login_timing) {
        timing_login = true;
        logged_in = std::chrono::steady_clock::now();
      }
    } else if (startsWithWord(line, "MAIL") && size_limit > 0 && declaredSize(line) > size_limit) {
      ok = conn.send("552 5.3.4 Message size exceeds fixed limit\r\n");
    } else if (startsWithWord(line, "MAIL") || startsWithWord(line, "RCPT") ||
               startsWithWord(line, "RSET") || startsWithWord(line, "NOOP")) {
      ok = conn.send("250 2.0.0 OK\r\n");
    } else if (startsWithWord(line, "DATA")) {
      if (!conn.send("354 End data with <CR><LF>.<CR><LF>\r\n")) return;
      auto start = std::chrono::steady_clock::now();
      std::optional<uint64_t> bytes = conn.readData();
      if (!bytes) {
        printError("connection ended inside the message data");
        return;
      }
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      std::string stat = fmt::format("message bytes={} seconds={:.3f}\n", *bytes, took.count());
      if (::write(stats_fd, stat.data(), stat.size()) != static_cast<ssize_t>(stat.size())) {
        printError(errnoText("writing the stats line"));
      }
      ok = conn.send("250 2.0.0 Message accepted\r\n");
    } else if (startsWithWord(line, "QUIT")) {
      conn.send("221 2.0.0 Bye\r\n");
      conn.shutdown();
      return;
    } else {
      ok = conn.send("502 5.5.2 Command not implemented\r\n");
    }
    if (!ok) return;
  }
}

SslCtxPtr makeTlsContext(const Options& options) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    printError(sslErrorText("SSL_CTX_new"));
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), options.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), options.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    printError(sslErrorText(fmt::format("loading {} and {}", options.cert_file, options.key_file)));
    return nullptr;
  }
  // Read whole socket buffers at once instead of one record header and body
  // at a time.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), kChunk);
  return ctx;
}

// Listens on 127.0.0.1 at PORT (0: any free port, stored back into PORT).
Fd listenIpv4(uint16_t& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (fd.get() < 0 || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd.get(), 16) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    printError(errnoText(fmt::format("listening on 127.0.0.1:{}", port)));
    return Fd();
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Listens on [::1] at the same port, so that "localhost" reaches the sink
// whichever address it resolves to first. Where IPv6 is missing or the port
// is taken there, the sink serves 127.0.0.1 alone.
Fd listenIpv6(uint16_t port) {
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(port);
  if (fd.get() < 0 || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return Fd();
  }
  return fd;
}

// Waits for the next connection on either listener.
Fd acceptNext(const Fd& v4, const Fd& v6) {
  for (;;) {
    pollfd pfds[2] = {{v4.get(), POLLIN, 0}, {v6.get(), POLLIN, 0}};
    if (::poll(pfds, v6.get() >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      printError(errnoText("poll"));
      return Fd();
    }
    for (const pollfd& pfd : pfds) {
      if (pfd.fd < 0 || !(pfd.revents & POLLIN)) continue;
      Fd fd(::accept4(pfd.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (fd.get() >= 0) return fd;
      if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
        printError(errnoText("accept"));
        return Fd();
      }
    }
  }
}

// Writes the port through a temporary file and a rename, so a reader never
// sees it half-written.
bool writePortFile(const std::string& path, uint16_t port) {
  std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  std::string text = fmt::format("{}\n", port);
  if (fd.get() < 0 || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::rename(tmp.c_str(), path.c_str()) != 0) {
    printError(errnoText(fmt::format("writing {}", path)));
    return false;
  }
  return true;
}

int run(const Options& options) {
  // A client that disappears is that session's end, not the sink's.
  signal(SIGPIPE, SIG_IGN);

  SslCtxPtr ctx;
  if (!options.cert_file.empty() && !(ctx = makeTlsContext(options))) return 1;

  Fd stats_file;
  int stats_fd = STDOUT_FILENO;
  if (!options.stats_file.empty()) {
    stats_file = Fd(::open(options.stats_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (stats_file.get() < 0) {
      printError(errnoText(fmt::format("opening {}", options.stats_file)));
      return 1;
    }
    stats_fd = stats_file.get();
  }

  Fd record_file;
  int record_fd = -1;
  if (!options.record_file.empty()) {
    record_file = Fd(::open(options.record_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (record_file.get() < 0) {
      printError(errnoText(fmt::format("opening {}", options.record_file)));
      return 1;
    }
    record_fd = record_file.get();
  }

  uint16_t port = options.port;
  Fd v4 = listenIpv4(port);
  if (v4.get() < 0) return 1;
  Fd v6 = listenIpv6(port);
  if (!options.port_file.empty() && !writePortFile(options.port_file, port)) return 1;
  fmt::print(stderr, "larkpost-sink: listening on 127.0.0.1:{}{}{}\n", port,
             v6.get() >= 0 ? fmt::format(" and [::1]:{}", port) : "", ctx ? " (implicit TLS)" : "");

  for (long served = 0; options.sessions == 0 || served < options.sessions; ++served) {
    Fd fd = acceptNext(v4, v6);
    if (fd.get() < 0) return 1;
    SslPtr ssl;
    if (ctx) {
      ssl.reset(SSL_new(ctx.get()));
      ERR_clear_error();
      if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1 || SSL_accept(ssl.get()) != 1) {
        printError(sslErrorText("TLS handshake failed"));
        continue;
      }
    }
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
      printError(errnoText("making the connection non-blocking"));
      continue;
    }
    Connection conn(std::move(fd), std::move(ssl), record_fd);
    serve(conn, stats_fd, options.size, options.login_timing);
  }
  return 0;
}

}  // namespace
}  // namespace larkpost::bench

int main(int argc, char** argv) {
  std::optional<larkpost::bench::Options> options = larkpost::bench::parseArgs(argc, argv);
  if (!options) return 2;
  return larkpost::bench::run(*options);
}
