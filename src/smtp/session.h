// Session: one SMTP client dialogue (RFC 5321, STARTTLS per RFC 3207, AUTH
// per RFC 4954) over one connection, one command at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/status.h"
#include "net/transport.h"
#include "smtp/auth.h"
#include "smtp/config.h"
#include "smtp/data_writer.h"
#include "smtp/wire.h"

namespace larkpost::smtp {

/// The client side of one SMTP connection. Every command is one line, flushed
/// at once, and its whole reply is read before anything else happens. The
/// greeting exchange (EHLO <local name>, HELO when EHLO is refused with a
/// permanent reply or a malformed one) is done
/// once, by the first operation that needs it; a failure of it is remembered
/// and returned by every later operation that needs it, without sending
/// anything. Every wait on the server is bounded by the session's Timeouts;
/// when one expires, the connection is dropped (Dropped() turns true, and no
/// QUIT waits on a dead peer) and the step fails with a failure of kind
/// kTimedOut: "no reply from the server within N s" for a command, or as
/// each operation says. Single-threaded; the session owns its connection.
class Session {
 public:
  /// Reads the server's greeting over `transport`, which must be connected;
  /// only 220 is accepted. `server_name` is the name handed to the
  /// mechanisms; `local_name` is the argument of EHLO and HELO. On failure
  /// the connection is closed and the failure (the transport's, the reply
  /// parser's, "%03d %s", or "no greeting from the server within N s")
  /// returned. Every reply, the greeting included, has each of `secrets`
  /// (the credentials in every form they take on the wire) cut out of what
  /// the session shows of it: a server may echo what it got, or know the
  /// credentials in the first place.
  static base::Result<std::unique_ptr<Session>> Open(std::unique_ptr<net::Transport> transport,
                                                     std::string server_name,
                                                     std::string local_name = "localhost",
                                                     const Timeouts& timeouts = Timeouts{},
                                                     std::vector<std::string> secrets = {});

  /// After the greeting exchange: STARTTLS (220 expected), the TLS handshake
  /// with `config`, then EHLO again over TLS with no HELO fallback. The new
  /// extension table replaces the old one; the advertised mechanisms are
  /// replaced only when the new reply has AUTH. Keywords are matched without
  /// regard to case. An expired handshake fails with the transport's text
  /// ("TLS handshake with ...: timed out after N s").
  base::Status StartTLS(const net::TlsClientConfig& config);

  /// The AUTH exchange with `mech`. When Start fails, QUIT is sent and the
  /// failure returned with no AUTH line. A refusal ("%03d %s"), a challenge
  /// that is not base64, or a failing Next is followed by QUIT, and before
  /// it by the cancel line "*" when the last reply was a 334 challenge (the
  /// server still waits for an answer). A transport failure or malformed
  /// reply ends it with nothing more sent.
  /// Within 512 octets (RFC 4954 section 4) the initial response goes on
  /// the AUTH line; a longer one is sent after the server's first 334. A
  /// refusal's text is followed by the mechanism's Note in parentheses.
  base::Status Auth(Mechanism& mech);

  /// MAIL FROM:<from>, with " BODY=8BITMIME" when the server advertised it,
  /// then " SIZE=<size>" when it advertised SIZE and `size` is given (RFC
  /// 1870: the message's length, so that a server can refuse it before the
  /// upload), then " SMTPUTF8" when `smtputf8` (the caller checks that the
  /// server offers it); 250 expected. Fails with "smtp: A line must not
  /// contain CR or LF", sending nothing, when `from` contains CR or LF.
  base::Status Mail(std::string_view from, std::optional<uint64_t> size = std::nullopt,
                    bool smtputf8 = false);
  /// RCPT TO:<to>; any 25x accepted. The same CR/LF check as Mail.
  base::Status Rcpt(std::string_view to);
  /// DATA; on 354 the writer for the message text. A write of it that makes
  /// no progress for the data_block bound fails with "the server took no
  /// data for N s". The writer must not outlive the session.
  base::Result<std::unique_ptr<DataWriter>> Data();
  /// QUIT; on 221 the connection is closed. No reply in time: "no reply from
  /// the server within N s to QUIT". A stop signal does not cut it short: a
  /// run that stops says QUIT when the session is idle.
  base::Status Quit();
  /// True once QUIT was sent (by Quit, or by a failed AUTH).
  bool QuitSent() const { return quit_sent_; }
  /// Closes the connection at once, sending nothing more, not even what is
  /// buffered. Used when the message cannot be completed: the server sees
  /// the connection end inside DATA and discards the partial message.
  void Drop() {
    dropped_ = true;
    wire_.Close();
  }
  /// True after Drop, once a wait on the server expired, and once a stop
  /// signal ended a wait or a write.
  bool Dropped() const { return dropped_ || wire_.TimedOut() || wire_.Stopped(); }

  bool Encrypted() const { return wire_.Encrypted(); }
  /// The connection as the transport describes it (peer, TLS details).
  net::TransportInfo DescribeTransport() const { return wire_.Describe(); }
  const std::string& server_name() const { return server_name_; }
  /// Keyword (in upper case) to parameter text, from the latest successful
  /// EHLO.
  const std::map<std::string, std::string>& extensions() const { return extensions_; }
  /// The largest message the server takes, from the latest successful EHLO:
  /// the number after SIZE. 0 when it sets no limit: SIZE absent, without a
  /// number, 0, or a number too large to mean a limit.
  uint64_t SizeLimit() const;
  /// Mechanism names from the AUTH keyword, in the server's order.
  const std::vector<std::string>& mechanisms() const { return mechanisms_; }

 private:
  Session(std::unique_ptr<net::Transport> transport, std::string server_name,
          std::string local_name, const Timeouts& timeouts)
      : wire_(std::move(transport)),
        server_name_(std::move(server_name)),
        local_name_(std::move(local_name)),
        timeouts_(timeouts) {}

  base::Status hello();
  base::Status ehlo();
  base::Status helo();
  // Sends `line` and reads the reply, both within the command bound.
  base::Result<Reply> cmd(int expect, std::string_view line);
  // The same within `bound`; `expired` is the failure's text when it
  // expires.
  base::Result<Reply> cmdWithin(std::chrono::seconds bound, std::string expired, int expect,
                                std::string_view line);
  base::Status authExchange(Mechanism& mech, const AuthStart& start);
  // The mechanism's answer to one reply inside AUTH: 334 carries a base64
  // challenge, 235 the success report, any other code is a refusal.
  base::Result<AuthResponse> answer(Mechanism& mech, const Reply& reply);
  // `status` with the secrets cut out of its text: for failures the
  // mechanisms make of what the server offered or challenged, read raw.
  base::Status redacted(const base::Status& status) const;
  // Ends a failed exchange: "*" first when `server_waits`, then QUIT.
  void abortAuth(bool server_waits);

  Wire wire_;
  std::string server_name_;
  std::string local_name_;
  Timeouts timeouts_;
  bool dropped_ = false;
  bool quit_sent_ = false;
  bool did_hello_ = false;
  base::Status hello_error_;
  std::map<std::string, std::string> extensions_;
  std::vector<std::string> mechanisms_;
};

}  // namespace larkpost::smtp
