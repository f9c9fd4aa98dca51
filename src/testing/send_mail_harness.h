// SendMailHarness: a mail client wired to a FakeServer, a fake composition
// and a captured debug log, for tests of whole SMTP dialogues.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/writer.h"
#include "log/logger.h"
#include "oauth2/token_request.h"
#include "smtp/client.h"
#include "smtp/config.h"
#include "testing/fake_transport.h"
#include "testing/writers.h"

namespace larkpost::testing {

/// "250-mx.example.com" then one line per keyword, as an EHLO reply.
std::string EhloReply(const std::vector<std::string>& keywords);

/// The server's greeting in dialogue tests.
inline constexpr const char* kGreeting = "220 mx.example.com ESMTP ready\r\n";
/// What the client sends to authenticate as user/secret with PLAIN.
inline constexpr const char* kAuthPlainLine = "AUTH PLAIN AHVzZXIAc2VjcmV0\r\n";

/// A mail from from@example.com to to@example.com.
smtp::Mail TestMail();

/// A message that passes the data writer unchanged, and its Message-ID.
inline constexpr const char* kMessage = "Subject: hi\r\n\r\nHello\r\n";
inline constexpr const char* kMessageId = "<0123456789abcdef0123456789abcdef@example.com>";

class SendMailHarness {
 public:
  SendMailHarness();

  /// Runs SendMail once on a new client over `config`, with the logger
  /// unless `with_logger` is false.
  base::Status Send(const smtp::Mail& mail, bool with_logger = true);
  /// The log lines so far as "<level> <message>", without time stamps.
  std::vector<std::string> LogLines() const;
  /// True when some log line contains `text`.
  bool Logged(const std::string& text) const;

  FakeServer server;
  smtp::Config config;  // localhost:25, plain, user "user", password "secret"
  /// What the composition writes into the data writer, and what it returns.
  /// The message is declared as kMessageId, no attachments, the size of
  /// kMessage.
  std::function<base::Status(base::Writer&)> compose;
  /// The size the message is declared with.
  uint64_t declared_size = std::string_view(kMessage).size();
  /// When not empty, preparing the message fails with this text.
  std::string prepare_error;
  /// When not empty, dialing fails with this text, of this kind.
  std::string dial_error;
  base::Status::Kind dial_error_kind = base::Status::Kind::kOther;
  /// One entry per dial: "tcp <address>" or "tls <address> <server name>".
  std::vector<std::string> dialed;
  /// The bounds each dial was given.
  std::vector<net::DialLimits> dial_limits;
  /// Answers the OAuth 2.0 token request in place of the endpoint; each
  /// request is also recorded in `dialed` as "token <url>".
  std::function<base::Result<oauth2::TokenReply>(const oauth2::TokenRequest&)> token;
  std::vector<oauth2::TokenRequest> token_requests;
  std::vector<oauth2::Limits> token_limits;
  StringWriter log_out;
  std::unique_ptr<log::Logger> logger;
};


}  // namespace larkpost::testing
