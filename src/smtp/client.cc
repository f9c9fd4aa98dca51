// The mail client: connecting and logging in, one transaction per message,
// and the closing steps.

#include "smtp/client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/quoted.h"
#include "base/text.h"
#include "net/host_port.h"
#include "net/tls_config.h"
#include "smtp/auth.h"
#include "smtp/client_internal.h"
#include "smtp/credentials.h"
#include "smtp/envelope.h"
#include "smtp/hints.h"
#include "smtp/session.h"
#include "smtp/smtp_auth_login.h"
#include "smtp/smtp_auth_multi.h"
#include "smtp/smtp_auth_oauth.h"

namespace larkpost::smtp {
namespace {

class connection;

// `reply` as one line of log text: the code, then its text with the lines
// joined by " / ", as in an error text; the logger escapes any other control
// character, so a server cannot break the log line or forge another.
std::string oneLine(const Reply& reply) { return ReplyError(reply).message(); }

// How long a failed upload waits for the reply the server may have sent
// before it closed the connection. Such a reply is already on its way, so a
// short wait is enough; the data bound caps it when smtp.timeout is shorter.
constexpr std::chrono::seconds kRefusalWait{10};

class client final : public Client {
 public:
  client(Config* config, log::Logger* log, Dialers dialers, Composer composer, Sizer sizer)
      : config_(config),
        log_(log),
        dialers_(std::move(dialers)),
        composer_(std::move(composer)),
        sizer_(std::move(sizer)) {}

  base::Result<std::unique_ptr<Connection>> Connect() override;
  base::Status SendMail(const Mail& mail, std::span<base::NamedReader* const> files) override;
  void SetConfig(Config* config) override {
    config->hostport.clear();
    config->tlsClientConfig.reset();
    config_ = config;
  }
  uint64_t FrameSize(const Mail& mail, bool with_files) override {
    return sizer_.frame ? sizer_.frame(mail, with_files) : 0;
  }
  uint64_t AttachmentSize(std::string_view name, uint64_t size) override {
    return sizer_.attachment ? sizer_.attachment(name, size) : 0;
  }
  SentSizeFunction SentSizer(const Mail& mail) override {
    SentSizeFunction sent = sizer_.sent ? sizer_.sent(mail) : SentSizeFunction();
    if (!sent) return [](uint64_t composed) { return composed; };
    return sent;
  }
  void SetLogger(log::Logger* log) override { log_ = log; }

 private:
  friend class connection;

  // Connect's steps, into a connection that is not yet known to be usable.
  base::Result<std::unique_ptr<connection>> open();
  base::Result<std::unique_ptr<Session>> connect();
  // The argument of EHLO and HELO.
  std::string localName() const {
    return config_->HeloName.empty() ? "localhost" : config_->HeloName;
  }
  // STARTTLS when configured, then AUTH; records the mechanism in `conn`.
  base::Status logIn(connection& conn);
  // AUTH; returns the mechanism that logged in.
  base::Result<std::string> authenticate(Session& session);

  template <typename... Args>
  void debugf(fmt::format_string<Args...> format, Args&&... args) {
    if (log_) (void)log_->Debugf(format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warningf(fmt::format_string<Args...> format, Args&&... args) {
    if (log_) (void)log_->Warningf(format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void errorf(fmt::format_string<Args...> format, Args&&... args) {
    if (log_) (void)log_->Errorf(format, std::forward<Args>(args)...);
  }

  Config* config_;
  log::Logger* log_;
  Dialers dialers_;
  Composer composer_;
  Sizer sizer_;
};

// One session after the greeting, with the client's settings; each message
// is one transaction on it.
class connection final : public Connection {
 public:
  connection(client& owner, std::unique_ptr<Session> session)
      : owner_(owner), session_(std::move(session)) {}

  uint64_t SizeLimit() const override { return session_->SizeLimit(); }
  ConnectionInfo Describe() const override {
    return {session_->DescribeTransport(), mechanism_, owner_.config_->Username,
            session_->SizeLimit()};
  }
  base::Status Send(const Mail& mail, std::span<base::NamedReader* const> files) override {
    auto message = owner_.composer_(mail, files);
    if (!message.ok()) return message.error();
    return sendPrepared(mail, *message);
  }
  base::Status Close() override;

  // One transaction for a message already prepared: MAIL, RCPT, DATA, the
  // message, the end of the data and the server's verdict on it.
  base::Status sendPrepared(const Mail& mail, const OutgoingMessage& message);

 private:
  friend class client;

  // MAIL, declaring the message's `size`, and RCPT; fails before MAIL when
  // the server's SIZE limit is below `size`.
  base::Status envelope(const Mail& mail, uint64_t size);
  // DATA and the message. Leaves the data writer in `data` once the whole
  // message and the end-of-data line went out; the verdict is read by the
  // caller. A message that did not go out whole drops the connection.
  base::Status upload(const OutgoingMessage& message, std::unique_ptr<DataWriter>& data);
  // The server's verdict on the data: the writer's close. A refusal is
  // logged here, and returned as the server's reply.
  base::Status verdict(std::unique_ptr<DataWriter> data, const OutgoingMessage& message);

  client& owner_;
  std::unique_ptr<Session> session_;
  bool accepted_ = false;  // the server took at least one message
  std::string mechanism_;  // the AUTH mechanism that logged in
};

base::Result<std::unique_ptr<Connection>> client::Connect() {
  auto opened = open();
  if (!opened.ok()) return opened.error();
  return std::unique_ptr<Connection>(std::move(*opened));
}

base::Result<std::unique_ptr<connection>> client::open() {
  // The token comes first: when the endpoint fails, the server never saw
  // the client.
  if (base::Status st = EnsureAccessToken(*config_, dialers_.token, log_); !st.ok()) return st;
  auto session = connect();
  if (!session.ok()) return session.error();
  auto conn = std::make_unique<connection>(*this, std::move(*session));
  if (base::Status st = logIn(*conn); !st.ok()) {
    // The first failure stays the result; QUIT only ends the dialogue.
    (void)conn->Close();
    return withHeloHint(st);
  }
  return conn;
}

base::Status client::SendMail(const Mail& mail, std::span<base::NamedReader* const> files) {
  // Prepared first: the values drawn for the message (date, Message-ID,
  // boundary) and its size are fixed before anything goes to the server.
  auto message = composer_(mail, files);
  if (!message.ok()) return message.error();
  auto conn = open();
  if (!conn.ok()) return conn.error();
  base::Status result = (*conn)->sendPrepared(mail, *message);
  base::Status closed = (*conn)->Close();
  return result.ok() ? closed : result;
}

base::Result<std::unique_ptr<Session>> client::connect() {
  const std::string& addr = config_->getHostport();
  const Timeouts timeouts = config_->getTimeouts();
  const net::DialLimits limits{timeouts.connect, timeouts.handshake};
  if (config_->SSL) {
    debugf("smtp.SendMail: Opening SSL/TLS connection to SMTP host {}", base::quoted(addr));
    auto tls = config_->getTLSClientConfig();
    if (!tls.ok()) return tls.error().Wrap("TLS dial error");
    auto transport = dialers_.tls(addr, **tls, limits);
    if (!transport.ok()) return withPlainTextServerHint(transport.error().Wrap("TLS dial error"));
    auto session = Session::Open(std::move(*transport), config_->Host, localName(), timeouts,
                                 WireSecrets(*config_, config_->Host));
    if (!session.ok()) return session.error().Wrap("SMTP dial error");
    return session;
  }
  debugf("smtp.SendMail: Opening unencrypted connection to SMTP host {}", base::quoted(addr));
  auto transport = dialers_.tcp(addr, limits);
  if (!transport.ok()) return transport.error().Wrap("SMTP dial error");
  // The connection was made, so the address splits; the server name is its
  // host part without brackets.
  auto split = net::SplitHostPort(addr);
  const std::string server_name = split.ok() ? split->host : addr;
  auto session =
      Session::Open(std::move(*transport), server_name, localName(), timeouts,
                    WireSecrets(*config_, server_name));
  if (!session.ok()) return withImplicitTlsPortHint(session.error().Wrap("SMTP dial error"));
  return session;
}

base::Status client::logIn(connection& conn) {
  Session& session = *conn.session_;
  if (config_->TLS && !config_->SSL) {
    debugf("smtp.SendMail: Upgrading connection to SMTP host using STARTTLS");
    auto tls = config_->getTLSClientConfig();
    if (!tls.ok()) return tls.error().Wrap("SMTP error (during STARTTLS)");
    if (base::Status st = session.StartTLS(**tls); !st.ok()) {
      return st.Wrap("SMTP error (during STARTTLS)");
    }
  }
  auto mechanism = authenticate(session);
  if (!mechanism.ok()) return mechanism.error();
  conn.mechanism_ = std::move(*mechanism);
  return base::Status::OK();
}

base::Result<std::string> client::authenticate(Session& session) {
  debugf("smtp.SendMail: Starting authentication");
  // A fresh table and selector for every send: a mechanism serves one
  // exchange.
  MechanismTable mechs;
  std::vector<std::string> preference;
  if (const OAuth2Config& oauth2 = config_->OAuth2; oauth2.Enabled) {
    for (std::string_view name : {kOAuthBearer, kXOAuth2}) {
      if (!oauth2.Mechanism.empty() && !base::EqualIgnoringAsciiCase(oauth2.Mechanism, name)) {
        continue;
      }
      mechs[std::string(name)] =
          OAuthAuth(name, config_->Username, oauth2.Token, config_->Host, config_->Port);
      // OAUTHBEARER is the standard one; XOAUTH2 where it is all there is.
      preference.emplace_back(name);
    }
  } else {
    mechs["PLAIN"] = PlainAuth("", config_->Username, config_->Password, config_->Host);
    mechs["LOGIN"] = LoginAuth(config_->Username, config_->Password, config_->Host);
  }
  multiAuth selector(std::move(mechs), log_, std::move(preference));
  if (base::Status st = session.Auth(selector); !st.ok()) {
    return withAuthAfterStartTlsHint(st.Wrap("SMTP error (during auth)"), session);
  }
  return selector.selected();
}

base::Status connection::sendPrepared(const Mail& mail, const OutgoingMessage& message) {
  if (session_->Dropped() || session_->QuitSent()) {
    return base::Status::Error("SMTP error: the connection is closed");
  }
  std::unique_ptr<DataWriter> data;
  base::Status st = envelope(mail, message.size);
  if (st.ok()) st = upload(message, data);
  if (st.ok()) st = verdict(std::move(data), message);
  return withHeloHint(st);
}

base::Status connection::envelope(const Mail& mail, uint64_t size) {
  // RFC 1870: a message over the server's limit would be refused after the
  // whole upload, or cut off in the middle of it.
  if (uint64_t limit = session_->SizeLimit(); limit > 0 && size > limit) {
    return base::Status::Error(
        fmt::format("the message is {} bytes but the server accepts at most {} (SIZE)",
                    base::WithThousands(size), base::WithThousands(limit)));
  }
  base::Result<envelopeAddresses> addresses = envelopeOf(mail);
  if (!addresses.ok()) return addresses.error();
  // RFC 6531: a local part that is not ASCII travels only with SMTPUTF8.
  // Without it, nothing is offered: a server may refuse such an address or
  // pass it on mangled.
  const bool utf8 = !addresses->needs_utf8.empty();
  if (utf8 && session_->extensions().count("SMTPUTF8") == 0) {
    return base::Status::Error(fmt::format(
        "SMTP error (during mail from): the address {} needs the server's SMTPUTF8 extension, "
        "which it does not offer",
        base::quoted(addresses->needs_utf8)));
  }
  owner_.debugf("smtp.SendMail: Sending mail from {}", base::quoted(addresses->from));
  if (base::Status st = session_->Mail(addresses->from, size, utf8); !st.ok()) {
    return st.Wrap("SMTP error (during mail from)");
  }
  for (const std::string& rcpt : addresses->recipients) {
    owner_.debugf("smtp.SendMail: Sending rcpt to {}", base::quoted(rcpt));
    if (base::Status st = session_->Rcpt(rcpt); !st.ok()) {
      return st.Wrap("SMTP error (during rcpt to)");
    }
  }
  return base::Status::OK();
}

base::Status connection::upload(const OutgoingMessage& message,
                                std::unique_ptr<DataWriter>& data) {
  owner_.debugf("smtp.SendMail: Sending data");
  auto writer = session_->Data();
  if (!writer.ok()) return writer.error().Wrap("SMTP error (during data)");
  data = std::move(*writer);
  base::Status st = message.write(*data, owner_.log_);
  // End also reports a failed write that the composition passed over (of
  // the header section or the text).
  if (st.ok()) {
    if (base::Status end = data->End(); !end.ok()) st = end.Wrap("SMTP error (during data)");
  }
  if (st.ok()) return base::Status::OK();
  if (data->SendFailed()) {
    // The server may have refused the message and closed the connection in
    // the middle of the upload; its reply says why, where the failed write
    // says only "Broken pipe".
    const Timeouts timeouts = owner_.config_->getTimeouts();
    base::Status refusal = data->Refusal(std::min(kRefusalWait, timeouts.data_block));
    if (refusal.ok()) {
      // The composition names the attachment it was writing, in a text of
      // its own; whether the failure may pass is the connection's.
      st = base::Status::Error(st.message(), data->SendFailure().kind());
    } else {
      st = refusal.Wrap("SMTP error (during data)");
    }
  }
  // A message that could not be written whole is never ended on the wire:
  // the connection is dropped, so the server discards what it got.
  data.reset();
  session_->Drop();
  return st;
}

base::Status connection::verdict(std::unique_ptr<DataWriter> data,
                                 const OutgoingMessage& message) {
  owner_.debugf("smtp.SendMail: Closing data writer");
  base::Result<Reply> reply = data->Close();
  if (!reply.ok()) {
    owner_.errorf("smtp.SendMail: SMTP error (during writer close): {}",
                  reply.error().message());
    return reply.error();
  }
  accepted_ = true;
  // What an operator needs to find the message in the server's log.
  owner_.debugf("smtp.SendMail: Message {} with {} {} ({} bytes) accepted: {}",
                message.message_id, message.attachments,
                message.attachments == 1 ? "attachment" : "attachments", message.size,
                oneLine(*reply));
  return base::Status::OK();
}

base::Status connection::Close() {
  // A server that let its wait expire, or a message that could not go out
  // whole, dropped the connection: nothing more is said on it. A failed AUTH
  // has already said QUIT; a second one would only fail on the closed
  // connection and bury the real cause under a further error.
  if (session_->Dropped() || session_->QuitSent()) return base::Status::OK();
  owner_.debugf("smtp.SendMail: Sending quit");
  base::Status st = session_->Quit();
  if (st.ok()) return st;
  if (accepted_) {
    // With the 250 to the end of the data the server took responsibility
    // for the message (RFC 5321 sections 4.1.1.4 and 6.1). Failing now would
    // leave its files to be mailed again.
    owner_.warningf("SMTP error (during quit): {}", st.message());
    return base::Status::OK();
  }
  owner_.errorf("smtp.SendMail: SMTP error (during quit): {}", st.message());
  return st;
}

}  // namespace

std::unique_ptr<Client> newClient(Config* config, log::Logger* log, Dialers dialers,
                                  Composer composer, Sizer sizer) {
  return std::make_unique<client>(config, log, std::move(dialers), std::move(composer),
                                  std::move(sizer));
}

}  // namespace larkpost::smtp
