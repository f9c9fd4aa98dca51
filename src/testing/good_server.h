// GoodServer: the script of an SMTP server that accepts everything, so
// dialogue tests only spell out what differs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "testing/scripted_server.h"

namespace larkpost::testing {

struct GoodServerOptions {
  std::string greeting = "220 localhost ESMTP scripted";
  /// EHLO reply lines after the first, in order ("AUTH PLAIN LOGIN" ...).
  std::vector<std::string> extensions = {"AUTH PLAIN LOGIN", "8BITMIME"};
  /// Set: TLS from the first byte, with this context (implicit TLS).
  std::shared_ptr<SSL_CTX> implicit_tls;
  /// Set: "STARTTLS" is advertised (last) while the connection is plain, and
  /// the command is answered with 220 and a handshake with this context.
  std::shared_ptr<SSL_CTX> starttls;
};

/// Answers like a server that accepts everything:
///   EHLO -> "250-localhost", then the extensions ("250 localhost" alone
///           when there are none); HELO -> "250 localhost";
///   STARTTLS -> "220 2.0.0 Ready to start TLS" + handshake (if offered,
///           else "454 4.7.0 TLS not available");
///   AUTH PLAIN <resp> -> 235; AUTH PLAIN -> "334 ", a line, 235;
///   AUTH LOGIN -> "334 VXNlcm5hbWU6", a line, "334 UGFzc3dvcmQ6", a line,
///           235 (with an initial response, only the second challenge);
///           other mechanisms -> 504;
///   MAIL, RCPT, RSET, NOOP -> "250 2.0.0 OK";
///   DATA -> "354 End data with <CR><LF>.<CR><LF>", the data, "250 2.0.0 OK: queued";
///   QUIT -> "221 2.0.0 Bye" and close; anything else -> 500.
/// To change one answer, wrap it:
///   Responder good = GoodResponder(options);
///   Respond([good](const std::string& line, const ConnectionRecord& rec) -> Script {
///     if (line.starts_with("RCPT")) return {SendLine("550 5.1.1 No such user")};
///     return good(line, rec);
///   })
Responder GoodResponder(GoodServerOptions options = {});

/// [StartTLS(implicit_tls)], SendLine(greeting), Respond(GoodResponder(options)).
Script GoodServer(GoodServerOptions options = {});

}  // namespace larkpost::testing
