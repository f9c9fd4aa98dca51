/*
 * Drives whole SMTP dialogues in tests. SendMailHarness gives each Send a new client whose
 * dialers, token fetcher and composer all capture the harness. Tests therefore set the failure and
 * reply fields before Send and read the recorded dials and token requests after it. Debug logging
 * goes to log_out with a fixed clock, and LogLines reads it back.
 */
#include "testing/send_mail_harness.h"

#include "log/level.h"
#include "net/tls_config.h"
#include "smtp/client_internal.h"

namespace larkpost::testing {

smtp::Mail TestMail() {
  smtp::Mail mail;
  mail.From = "from@example.com";
  mail.To = {"to@example.com"};
  return mail;
}

// Every line but the last starts "250-" and the last starts "250 ". With keywords {"A", "B"} the
// lines are 250-greeting, 250-A and 250 B. With no keywords the greeting line alone ends the reply
// with "250 ".
std::string EhloReply(const std::vector<std::string>& keywords) {
  std::string reply = "250";
  reply += keywords.empty() ? " " : "-";
  reply += "mx.example.com greets localhost\r\n";
  for (size_t i = 0; i < keywords.size(); ++i) {
    reply += i + 1 == keywords.size() ? "250 " : "250-";
    reply += keywords[i] + "\r\n";
  }
  return reply;
}

SendMailHarness::SendMailHarness()
    : compose([](base::Writer& w) { return w.Write(kMessage); }),
      logger(log::NewLogger(&log_out, log::kDebug, [] { return base::TimePoint{}; })) {
  config.Host = "localhost";
  config.Port = 25;
  config.Username = "user";
  config.Password = "secret";
}

base::Status SendMailHarness::Send(const smtp::Mail& mail, bool with_logger) {
  smtp::Dialers dialers;
  dialers.tcp =
      [this](const std::string& addr,
             const net::DialLimits& limits) -> base::Result<std::unique_ptr<net::Transport>> {
    // The dial is recorded before dial_error is checked, so failing dials also appear in dialed
    // and dial_limits.
    dialed.push_back("tcp " + addr);
    dial_limits.push_back(limits);
    if (!dial_error.empty()) return base::Status::Error(dial_error, dial_error_kind);
    return server.Connect(false);
  };
  dialers.tls =
      [this](const std::string& addr, const net::TlsClientConfig& tls,
             const net::DialLimits& limits) -> base::Result<std::unique_ptr<net::Transport>> {
    dialed.push_back("tls " + addr + " " + tls.server_name());
    dial_limits.push_back(limits);
    if (!dial_error.empty()) return base::Status::Error(dial_error, dial_error_kind);
    return server.Connect(true);
  };
  dialers.token = [this](const oauth2::TokenRequest& request,
                         const oauth2::Limits& limits) -> base::Result<oauth2::TokenReply> {
    dialed.push_back("token " + request.url);
    token_requests.push_back(request);
    token_limits.push_back(limits);
    if (!token) return base::Status::Error("no token endpoint in this test");
    return token(request);
  };
  // The declared message calls `compose` only when the client writes the data. The mail and the
  // attachment readers passed here are ignored.
  auto composer = [this](const smtp::Mail&, std::span<base::NamedReader* const>)
      -> base::Result<smtp::OutgoingMessage> {
    if (!prepare_error.empty()) return base::Status::Error(prepare_error);
    return smtp::OutgoingMessage{
        .message_id = kMessageId,
        .attachments = 0,
        .size = declared_size,
        .write = [this](base::Writer& sink, log::Logger*) { return compose(sink); },
    };
  };
  // A new client is made on each call, given the address of `config`, and given the logger only
  // when with_logger is true.
  auto client = smtp::newClient(&config, with_logger ? logger.get() : nullptr, std::move(dialers),
                                std::move(composer));
  return client->SendMail(mail, {});
}

// A final newline yields no empty line. For "[t][info] x", "][" is at 2 and "] " at 8, so
// substr(4, 4) gives "info" and substr(10) gives "x", making "info x". Lines lacking either marker
// are kept whole.
std::vector<std::string> SendMailHarness::LogLines() const {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < log_out.data.size()) {
    size_t end = log_out.data.find('\n', pos);
    if (end == std::string::npos) end = log_out.data.size();
    std::string line = log_out.data.substr(pos, end - pos);
    pos = end + 1;
    // "[time][level] message" -> "level message"
    size_t level = line.find("][");
    size_t close = level == std::string::npos ? level : line.find("] ", level + 2);
    if (close == std::string::npos) {
      lines.push_back(line);
    } else {
      lines.push_back(line.substr(level + 2, close - level - 2) + " " + line.substr(close + 2));
    }
  }
  return lines;
}

bool SendMailHarness::Logged(const std::string& text) const {
  for (const std::string& line : LogLines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace larkpost::testing
