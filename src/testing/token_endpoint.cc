/*
 * Starts the Python endpoint script as a child process and gives it the chosen certificate, its
 * key and the scripted answers as a JSON file in the endpoint's own temporary folder. It learns
 * the port from the first line the child writes to its standard output, and copies the child's
 * standard error to a log file that is quoted when the start fails. Requests() parses record.jsonl
 * in the same folder, one JSON object per line, and rereads the whole file on each call. The
 * destructor kills and reaps the child.
 */
#include "testing/token_endpoint.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/unique_fd.h"

namespace larkpost::testing {
namespace {

using nlohmann::json;

// The record holds each byte as one code point (Latin-1); this gives the
// bytes back.
std::string bytesOf(const std::string& utf8) {
  std::string bytes;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // Lead bytes 0xC2 and 0xC3 start the two-byte forms of U+0080..U+00FF. For "\xC3\xA9", the low
    // two bits of 0xC3 give 0xC0 and 0xA9 & 0x3F gives 0x29, so the byte is 0xE9. Every other
    // byte, and a lead byte with nothing after it, is copied unchanged.
    if (c >= 0xC2 && c <= 0xC3 && i + 1 < utf8.size()) {
      bytes += static_cast<char>(((c & 0x03) << 6) | (utf8[++i] & 0x3F));
    } else {
      bytes += static_cast<char>(c);
    }
  }
  return bytes;
}

std::string responsesJson(const std::vector<TokenResponse>& responses) {
  json list = json::array();
  for (const TokenResponse& r : responses) {
    // The trickle is sent in seconds as a fraction, so 250 ms becomes 0.25.
    list.push_back({{"status", r.status},
                    {"body", r.body},
                    {"content_type", r.content_type},
                    {"silent", r.silent},
                    {"trickle", r.trickle.count() / 1000.0}});
  }
  return list.dump();
}

// Reads the port line from `fd` within kStartLimit; 0 when none came.
uint16_t readPort(int fd) {
  // There is one deadline for the whole wait, so repeated partial reads cannot stretch it past
  // kStartLimit; each pass recomputes the poll timeout from it.
  const auto deadline = std::chrono::steady_clock::now() + TokenEndpoint::kStartLimit;
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or a poll failure ends the wait. A read of 0 below means the child closed its
    // stdout, and it ends the wait too.
    if (ready <= 0) return 0;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    line.append(buf, static_cast<size_t>(n));
  }
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), port);
  // The digits must run right up to the newline: "8443\n" gives 8443, while "8443 \n", "0\n" or
  // "70000\n" give 0, the same answer as no port at all.
  if (ec != std::errc() || *end != '\n' || port == 0 || port > 65535) return 0;
  return static_cast<uint16_t>(port);
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::string> TokenEndpoint::Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Names match when they are equal in length and equal character by character after
    // std::tolower, so "content-type" finds "Content-Type". The first match in received order
    // wins.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<TokenEndpoint>> TokenEndpoint::Start(
    const TokenEndpointOptions& options) {
  // Key is private, so only TokenEndpoint's own members can reach the public constructor that
  // make_unique needs.
  auto endpoint = std::make_unique<TokenEndpoint>(Key{});
  const TempDir& dir = endpoint->dir_;
  const std::string responses = dir.Join("responses.json");
  const std::string log = dir.Join("stderr.txt");
  // The answers are written before the child exists, so the file is complete when the child is
  // given its path.
  WriteFile(responses, responsesJson(options.responses));

  const TestCerts& certs = TestCerts::Get();
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> args = {"/usr/bin/python3",
                                   LARKPOST_SOURCE_DIR "/src/testing/token_endpoint.py",
                                   certs.cert_file(options.cert),
                                   certs.key_file(options.cert),
                                   responses,
                                   dir.Join("record.jsonl")};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // O_CLOEXEC keeps both pipe ends and the log out of the exec'd script. The dup2 copies on stdout
  // and stderr lack that flag, so only those survive exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return base::ErrnoError("token endpoint: pipe", errno);
  base::UniqueFd read_end(out[0]), write_end(out[1]);
  base::UniqueFd err_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!err_fd.valid()) return base::ErrnoError("token endpoint: " + log, errno);
  // This is taken before fork so the child can tell whether its parent died before
  // PR_SET_PDEATHSIG took effect.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return base::ErrnoError("token endpoint: fork", errno);
  if (pid == 0) {
    // The endpoint dies with the test binary, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent exited between fork and prctl, no death signal will come, so the child quits
    // instead of running orphaned.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(write_end.get(), STDOUT_FILENO);
    ::dup2(err_fd.get(), STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // pid_ is set before the wait, so the early return below still lets the destructor kill and reap
  // the child.
  endpoint->pid_ = pid;
  // The parent closes its write end so that, when the child exits without a port, read sees end of
  // file at once instead of waiting out kStartLimit.
  write_end.reset();
  endpoint->port_ = readPort(read_end.get());
  if (endpoint->port_ == 0) {
    return base::Status::Error("token endpoint did not start: " + readWhole(log));
  }
  return endpoint;
}

TokenEndpoint::~TokenEndpoint() {
  // pid_ stays -1 when fork failed or was never reached, and then there is nothing to kill.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // This is retried on EINTR only. Reaping keeps the killed child from lingering as a zombie.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string TokenEndpoint::url() const { return fmt::format("https://127.0.0.1:{}/token", port_); }

std::vector<TokenEndpoint::Request> TokenEndpoint::Requests() const {
  std::vector<Request> requests;
  // The record is read whole on each call, so the result holds every line written up to now.
  std::istringstream lines(readWhole(dir_.Join("record.jsonl")));
  for (std::string line; std::getline(lines, line);) {
    const json entry = json::parse(line, nullptr, /*allow_exceptions=*/false);
    // A line that is not an object with a string body fails the test and is skipped; the other
    // lines are still returned.
    if (!entry.is_object() || !entry.contains("body") || !entry["body"].is_string()) {
      ADD_FAILURE() << "token endpoint: unreadable record line: " << line;
      continue;
    }
    Request request;
    // method and path default to empty when absent.
    request.method = entry.value("method", "");
    request.path = entry.value("path", "");
    request.body = bytesOf(entry["body"].get<std::string>());
    // Each header is a two-element array of name and value. Only the value goes through bytesOf;
    // the name stays as parsed.
    for (const json& header : entry.value("headers", json::array())) {
      request.headers.emplace_back(header.at(0).get<std::string>(),
                                   bytesOf(header.at(1).get<std::string>()));
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace larkpost::testing
