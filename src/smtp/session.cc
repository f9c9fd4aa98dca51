// The SMTP session: greeting, EHLO/HELO, STARTTLS, AUTH, MAIL, RCPT, DATA, QUIT.

#include "smtp/session.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/text.h"
#include "mime/base64.h"

namespace larkpost::smtp {
namespace {

// RFC 4954 section 4: the longest AUTH line, its CR LF included.
constexpr size_t kMaxCommandLine = 512;

// What a reply's text may carry around a value (EHLO name, SIZE number).
constexpr std::string_view kSpace = " \t\n\v\f\r";

// RFC 5321 section 2.3.8: CR and LF only ever end a line, so an address
// holding one would end the command early and smuggle in another.
base::Status validateLine(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return base::Status::Error("smtp: A line must not contain CR or LF");
  }
  return base::Status::OK();
}

std::vector<std::string> splitAtBlanks(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    size_t blank = text.find(' ');
    parts.emplace_back(text.substr(0, blank));
    if (blank == std::string_view::npos) return parts;
    text.remove_prefix(blank + 1);
  }
}

std::string noReply(std::chrono::seconds bound) {
  return fmt::format("no reply from the server within {} s", bound.count());
}

net::WaitLimit whole(std::chrono::seconds bound) {
  return net::WaitLimit{bound, net::WaitLimit::Kind::kWhole};
}

}  // namespace

base::Result<std::unique_ptr<Session>> Session::Open(std::unique_ptr<net::Transport> transport,
                                                     std::string server_name,
                                                     std::string local_name,
                                                     const Timeouts& timeouts,
                                                     std::vector<std::string> secrets) {
  std::unique_ptr<Session> session(new Session(std::move(transport), std::move(server_name),
                                               std::move(local_name), timeouts));
  session->wire_.Redact(std::move(secrets));
  session->wire_.Bound(
      whole(timeouts.command),
      fmt::format("no greeting from the server within {} s", timeouts.command.count()));
  auto greeting = session->wire_.ReadReply(220);
  if (!greeting.ok()) {
    session->wire_.Close();
    return greeting.error();
  }
  return session;
}

base::Result<Reply> Session::cmd(int expect, std::string_view line) {
  return cmdWithin(timeouts_.command, noReply(timeouts_.command), expect, line);
}

base::Result<Reply> Session::cmdWithin(std::chrono::seconds bound, std::string expired, int expect,
                                       std::string_view line) {
  wire_.Bound(whole(bound), std::move(expired));
  if (base::Status st = wire_.WriteLine(line); !st.ok()) return st;
  return wire_.ReadReply(expect);
}

base::Status Session::hello() {
  if (!did_hello_) {
    did_hello_ = true;
    // The name goes into a command line: a line break would end it early.
    hello_error_ = validateLine(local_name_);
    if (hello_error_.ok()) {
      // RFC 5321 section 4.1.4: a server that does not know EHLO refuses it
      // (500, 501, 502, 550). A 4xx (421: the server is closing), a closed
      // connection or an expired wait is the server's state, which HELO
      // would only hide behind a later failure.
      if (base::Status st = ehlo(); !st.ok()) hello_error_ = st.transient() ? st : helo();
    }
  }
  return hello_error_;
}

base::Status Session::ehlo() {
  auto reply = cmd(250, fmt::format("EHLO {}", local_name_));
  if (!reply.ok()) return reply.error();
  std::map<std::string, std::string> extensions;
  std::string_view text = reply->raw;
  // The first line is the server's greeting text; each further line is a
  // keyword, optionally followed by a blank and its parameters.
  size_t lf = text.find('\n');
  while (lf != std::string_view::npos) {
    text.remove_prefix(lf + 1);
    lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.empty()) continue;  // a bare "250" ending the reply
    size_t blank = line.find(' ');
    // RFC 5321 section 2.4: keywords are case-insensitive; the table keeps
    // them in upper case.
    std::string keyword = base::AsciiUpper(line.substr(0, blank));
    extensions[keyword] = blank == std::string_view::npos ? "" : line.substr(blank + 1);
  }
  if (auto it = extensions.find("AUTH"); it != extensions.end()) {
    mechanisms_ = splitAtBlanks(it->second);
  }
  extensions_ = std::move(extensions);
  return base::Status::OK();
}

base::Status Session::helo() {
  extensions_.clear();
  return cmd(250, fmt::format("HELO {}", local_name_)).status();
}

base::Status Session::StartTLS(const net::TlsClientConfig& config) {
  if (base::Status st = hello(); !st.ok()) return st;
  if (auto reply = cmd(220, "STARTTLS"); !reply.ok()) return reply.error();
  wire_.Bound(whole(timeouts_.handshake), "");  // the transport's text names the handshake
  if (base::Status st = wire_.StartTLS(config); !st.ok()) return st;
  return ehlo();
}

base::Status Session::Auth(Mechanism& mech) {
  if (base::Status st = hello(); !st.ok()) return st;
  auto start = mech.Start(ServerInfo{server_name_, Encrypted(), mechanisms_});
  if (!start.ok()) {
    (void)Quit();
    // The mechanisms may name what the server offered, read raw.
    return redacted(start.error());
  }
  return redacted(authExchange(mech, *start));
}

base::Status Session::redacted(const base::Status& status) const {
  if (status.ok()) return status;
  std::string text = wire_.Redacted(status.message());
  if (text == status.message()) return status;
  return base::Status::Error(std::move(text), status.kind());
}

base::Status Session::authExchange(Mechanism& mech, const AuthStart& start) {
  std::string initial = start.response ? mime::EncodeBase64(*start.response) : "";
  std::string line(base::Trim(fmt::format("AUTH {} {}", start.name, initial), kSpace));
  // RFC 4954 section 4: a command line is at most 512 octets with its CR LF.
  // A longer initial response (an access token, often) waits for the
  // server's empty challenge.
  std::optional<std::string> deferred;
  if (line.size() + 2 > kMaxCommandLine) {
    deferred = std::move(initial);
    line = fmt::format("AUTH {}", start.name);
  }
  auto reply = cmd(kAnyCode, line);
  while (reply.ok()) {
    if (deferred && reply->code == 334) {
      reply = cmd(kAnyCode, *deferred);
      deferred.reset();
      continue;
    }
    deferred.reset();
    auto response = answer(mech, *reply);
    if (!response.ok()) {
      abortAuth(reply->code == 334);
      return response.error();
    }
    if (!response->has_value()) return base::Status::OK();
    // An empty response is an empty line, sent as such.
    reply = cmd(kAnyCode, mime::EncodeBase64(**response));
  }
  return reply.error();
}

base::Result<AuthResponse> Session::answer(Mechanism& mech, const Reply& reply) {
  if (reply.code == 334) {
    auto challenge = mime::DecodeBase64(reply.raw);
    if (!challenge.ok()) return challenge.error();
    return mech.Next(*challenge, true);
  }
  // The success report is plain text, not a challenge.
  if (reply.code == 235) return mech.Next(reply.raw, false);
  base::Status refusal = ReplyError(reply);
  if (std::string note = mech.Note(); !note.empty()) {
    return base::Status::Error(fmt::format("{} ({})", refusal.message(), note), refusal.kind());
  }
  return refusal;
}

void Session::abortAuth(bool server_waits) {
  // RFC 4954 section 4: "*" cancels an exchange while the server waits for
  // our answer to its 334. After a final reply the exchange is over, and a
  // "*" would be a command of its own, which servers refuse and log as a
  // protocol violation. The server's answer (501 expected) changes nothing.
  if (server_waits) (void)cmd(501, "*");
  (void)Quit();
}

base::Status Session::Mail(std::string_view from, std::optional<uint64_t> size, bool smtputf8) {
  if (base::Status st = validateLine(from); !st.ok()) return st;
  if (base::Status st = hello(); !st.ok()) return st;
  std::string line = fmt::format("MAIL FROM:<{}>", from);
  // RFC 6152: declare the 8-bit body the server said it takes.
  if (extensions_.count("8BITMIME")) line += " BODY=8BITMIME";
  // RFC 6531 section 3.4: a UTF-8 address in the envelope or the header.
  if (smtputf8) line += " SMTPUTF8";
  if (size && extensions_.count("SIZE")) line += fmt::format(" SIZE={}", *size);
  return cmd(250, line).status();
}

uint64_t Session::SizeLimit() const {
  auto size = extensions_.find("SIZE");
  if (size == extensions_.end()) return 0;
  std::string_view text = base::Trim(size->second, kSpace);
  uint64_t limit = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return limit;
}

base::Status Session::Rcpt(std::string_view to) {
  if (base::Status st = validateLine(to); !st.ok()) return st;
  return cmd(25, fmt::format("RCPT TO:<{}>", to)).status();
}

base::Result<std::unique_ptr<DataWriter>> Session::Data() {
  auto reply = cmdWithin(timeouts_.data, noReply(timeouts_.data), 354, "DATA");
  if (!reply.ok()) return reply.error();
  // A slow upload is fine as long as it moves: the bound restarts whenever
  // the server takes bytes (RFC 5321 section 4.5.3.2.5).
  wire_.Bound(net::WaitLimit{timeouts_.data_block, net::WaitLimit::Kind::kEachWait},
              fmt::format("the server took no data for {} s", timeouts_.data_block.count()));
  return std::make_unique<DataWriter>(wire_, timeouts_.data_end);
}

base::Status Session::Quit() {
  if (base::Status st = hello(); !st.ok()) return st;
  quit_sent_ = true;
  net::WaitLimit limit = whole(timeouts_.quit);
  limit.stoppable = false;
  wire_.Bound(limit, noReply(timeouts_.quit) + " to QUIT");
  if (base::Status st = wire_.WriteLine("QUIT"); !st.ok()) return st;
  auto reply = wire_.ReadReply(221);
  if (!reply.ok()) return reply.error();
  wire_.Close();
  return base::Status::OK();
}

}  // namespace larkpost::smtp
