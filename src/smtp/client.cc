// The mail client: SendMail's steps from connecting to the closing steps.

#include "smtp/client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/quoted.h"
#include "mime/base64.h"
#include "mime/message.h"
#include "net/host_port.h"
#include "net/tls_config.h"
#include "smtp/auth.h"
#include "smtp/client_internal.h"
#include "smtp/redact.h"
#include "smtp/session.h"
#include "smtp/smtp_auth_login.h"
#include "smtp/smtp_auth_multi.h"

namespace larkpost::smtp {
namespace {

// `status` with " (<hint>)" after its text: what the operator may have got
// wrong.
base::Status withHint(const base::Status& status, std::string_view hint) {
  return base::Status::Error(fmt::format("{} ({})", status.message(), hint), status.kind());
}

// `reply` as one line of log text: the code, then its text with the lines
// joined by " / ", as in an error text; the logger escapes any other control
// character, so a server cannot break the log line or forge another.
std::string oneLine(const Reply& reply) { return ReplyError(reply).message(); }

// `n` in decimal with a comma between groups of three digits: 26,214,400.
std::string withThousands(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// How long a failed upload waits for the reply the server may have sent
// before it closed the connection. Such a reply is already on its way, so a
// short wait is enough; the data bound caps it when smtp.timeout is shorter.
constexpr std::chrono::seconds kRefusalWait{10};

class client final : public Client {
 public:
  client(Config* config, log::Logger* log, Dialers dialers, Composer composer)
      : config_(config), log_(log), dialers_(std::move(dialers)), composer_(std::move(composer)) {}

  base::Status SendMail(const Mail& mail, std::span<base::NamedReader* const> files) override;
  void SetConfig(Config* config) override {
    config->hostport.clear();
    config->tlsClientConfig.reset();
    config_ = config;
  }
  void SetLogger(log::Logger* log) override { log_ = log; }

 private:
  base::Result<std::unique_ptr<Session>> connect();
  // The argument of EHLO and HELO.
  std::string localName() const {
    return config_->HeloName.empty() ? "localhost" : config_->HeloName;
  }
  // The steps between connecting and the closing steps. Leaves the data
  // writer in `data` once DATA succeeded and the whole message and the
  // end-of-data line went out; the verdict is the closing steps' to read. A
  // message that did not go out whole drops the connection.
  base::Status converse(Session& session, const Mail& mail, const OutgoingMessage& message,
                        std::unique_ptr<DataWriter>& data);
  base::Status authenticate(Session& session);
  // MAIL, declaring the message's `size`, and RCPT; fails before MAIL when
  // the server's SIZE limit is below `size`.
  base::Status envelope(Session& session, const Mail& mail, uint64_t size);
  // The closing steps: data-writer close, then QUIT; each logs its own
  // failure, and the first failure of the send stays the result. Once the
  // server accepted the message, a failing QUIT is only a warning; the
  // acceptance of `message` is logged at debug level.
  base::Status finish(Session& session, std::unique_ptr<DataWriter> data,
                      const OutgoingMessage& message, base::Status result);
  // `status` with the password and its base64 forms cut out of its text, in
  // case a server echoed them into a reply that reaches an error text, also
  // split over the reply's lines.
  base::Status redact(base::Status status) const;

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
};

base::Status client::SendMail(const Mail& mail, std::span<base::NamedReader* const> files) {
  // Prepared first: the values drawn for the message (date, Message-ID,
  // boundary) and its size are fixed before anything goes to the server.
  auto message = composer_(mail, files);
  if (!message.ok()) return redact(message.error());
  auto session = connect();
  if (!session.ok()) return redact(session.error());
  std::unique_ptr<DataWriter> data;
  base::Status result = converse(**session, mail, *message, data);
  // A message that could not be written whole is never ended on the wire:
  // the connection was dropped, so the server discards what it got. A wait
  // that expired dropped the connection too, and nothing more waits on it.
  if ((*session)->Dropped()) return redact(result);
  return redact(finish(**session, std::move(data), *message, result));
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
    if (!transport.ok()) {
      base::Status st = transport.error().Wrap("TLS dial error");
      // A server that starts in plain text greets before the handshake.
      if (st.kind() == base::Status::Kind::kWrongProtocol) {
        st = withHint(st, "if the server starts in plain text, use smtp.tls instead of smtp.ssl");
      }
      return st;
    }
    auto session = Session::Open(std::move(*transport), config_->Host, localName(), timeouts);
    if (!session.ok()) return session.error().Wrap("SMTP dial error");
    return session;
  }
  debugf("smtp.SendMail: Opening unencrypted connection to SMTP host {}", base::quoted(addr));
  auto transport = dialers_.tcp(addr, limits);
  if (!transport.ok()) return transport.error().Wrap("SMTP dial error");
  // The connection was made, so the address splits; the server name is its
  // host part without brackets.
  auto split = net::SplitHostPort(addr);
  auto session = Session::Open(std::move(*transport), split.ok() ? split->host : addr,
                               localName(), timeouts);
  if (!session.ok()) {
    base::Status st = session.error().Wrap("SMTP dial error");
    // A port that expects TLS from the first byte (465) waits for the
    // client's handshake, while the client waits for a greeting.
    if (st.timed_out()) {
      st = withHint(st, "if the server expects TLS from the first byte, set smtp.ssl");
    }
    return st;
  }
  return session;
}

base::Status client::converse(Session& session, const Mail& mail,
                              const OutgoingMessage& message, std::unique_ptr<DataWriter>& data) {
  if (config_->TLS && !config_->SSL) {
    debugf("smtp.SendMail: Upgrading connection to SMTP host using STARTTLS");
    auto tls = config_->getTLSClientConfig();
    if (!tls.ok()) return tls.error().Wrap("SMTP error (during STARTTLS)");
    if (base::Status st = session.StartTLS(**tls); !st.ok()) {
      return st.Wrap("SMTP error (during STARTTLS)");
    }
  }
  if (base::Status st = authenticate(session); !st.ok()) return st;
  if (base::Status st = envelope(session, mail, message.size); !st.ok()) return st;

  debugf("smtp.SendMail: Sending data");
  auto writer = session.Data();
  if (!writer.ok()) return writer.error().Wrap("SMTP error (during data)");
  data = std::move(*writer);
  base::Status st = message.write(*data, log_);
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
    const Timeouts timeouts = config_->getTimeouts();
    base::Status refusal = data->Refusal(std::min(kRefusalWait, timeouts.data_block));
    if (!refusal.ok()) st = refusal.Wrap("SMTP error (during data)");
  }
  data.reset();
  session.Drop();
  return st;
}

base::Status client::authenticate(Session& session) {
  debugf("smtp.SendMail: Starting authentication");
  // A fresh table and selector for every send: a mechanism serves one
  // exchange.
  MechanismTable mechs;
  mechs["PLAIN"] = PlainAuth("", config_->Username, config_->Password, config_->Host);
  mechs["LOGIN"] = LoginAuth(config_->Username, config_->Password, config_->Host);
  auto selector = MultiAuth(std::move(mechs), log_);
  if (base::Status st = session.Auth(*selector); !st.ok()) {
    return st.Wrap("SMTP error (during auth)");
  }
  return base::Status::OK();
}

base::Status client::envelope(Session& session, const Mail& mail, uint64_t size) {
  // RFC 1870: a message over the server's limit would be refused after the
  // whole upload, or cut off in the middle of it.
  if (uint64_t limit = session.SizeLimit(); limit > 0 && size > limit) {
    return base::Status::Error(
        fmt::format("the message is {} bytes but the server accepts at most {} (SIZE)",
                    withThousands(size), withThousands(limit)));
  }
  debugf("smtp.SendMail: Sending mail from {}", base::quoted(mail.From));
  if (base::Status st = session.Mail(mail.From, size); !st.ok()) {
    return st.Wrap("SMTP error (during mail from)");
  }
  for (const auto* list : {&mail.To, &mail.Copy, &mail.BlindCopy}) {
    for (const std::string& rcpt : *list) {
      debugf("smtp.SendMail: Sending rcpt to {}", base::quoted(rcpt));
      if (base::Status st = session.Rcpt(rcpt); !st.ok()) {
        return st.Wrap("SMTP error (during rcpt to)");
      }
    }
  }
  return base::Status::OK();
}

base::Status client::finish(Session& session, std::unique_ptr<DataWriter> data,
                            const OutgoingMessage& message, base::Status result) {
  bool accepted = false;
  if (data) {
    debugf("smtp.SendMail: Closing data writer");
    if (base::Result<Reply> reply = data->Close(); !reply.ok()) {
      errorf("smtp.SendMail: SMTP error (during writer close): {}", redact(reply.error()).message());
      if (result.ok()) result = reply.error();
    } else if (result.ok()) {
      accepted = true;
      // What an operator needs to find the message in the server's log.
      debugf("smtp.SendMail: Message {} with {} {} ({} bytes) accepted: {}", message.message_id,
             message.attachments, message.attachments == 1 ? "attachment" : "attachments",
             message.size, oneLine(*reply));
    }
    // A server that let its wait expire is not asked to QUIT.
    if (session.Dropped()) return result;
  }
  // A failed AUTH has already said QUIT; a second one would only fail on the
  // closed connection and bury the real cause under a further error.
  if (session.QuitSent()) return result;
  debugf("smtp.SendMail: Sending quit");
  if (base::Status st = session.Quit(); !st.ok()) {
    if (accepted) {
      // With the 250 to the end of the data the server took responsibility
      // for the message (RFC 5321 sections 4.1.1.4 and 6.1). Failing the send
      // now would leave the files to be mailed again.
      warningf("SMTP error (during quit): {}", redact(st).message());
      return result;
    }
    errorf("smtp.SendMail: SMTP error (during quit): {}", redact(st).message());
    if (result.ok()) result = st;
  }
  return result;
}

base::Status client::redact(base::Status status) const {
  const std::string& password = config_->Password;
  if (status.ok() || password.empty()) return status;
  std::string plain = std::string(1, '\0') + config_->Username + '\0' + password;
  const std::string secrets[] = {mime::EncodeBase64(plain), mime::EncodeBase64(password), password};
  std::string text = redactSecrets(status.message(), secrets);
  if (text == status.message()) return status;
  return base::Status::Error(std::move(text));
}

}  // namespace

std::unique_ptr<Client> newClient(Config* config, log::Logger* log, Dialers dialers,
                                  Composer composer) {
  return std::make_unique<client>(config, log, std::move(dialers), std::move(composer));
}

std::unique_ptr<Client> NewClient(Config* config, log::Logger* log) {
  Dialers dialers{net::DialTCP, net::DialTLS};
  // The sources live with the client, so the media type table is built once.
  Composer composer = [sources = mime::SystemMessageSources()](
                          const Mail& mail, std::span<base::NamedReader* const> files)
      -> base::Result<OutgoingMessage> {
    // Blind-copy recipients stay out of the message: they are envelope only.
    const mime::MessageContent content{
        .from = mail.From,
        .to = mail.To,
        .copy = mail.Copy,
        .subject = mail.Subject,
        .body = mail.Body,
        .body_is_html = mail.BodyIsHTML,
    };
    base::Result<mime::PreparedMessage> prepared = mime::PrepareMessage(content, files, sources);
    if (!prepared.ok()) return prepared.error();
    auto message = std::make_shared<mime::PreparedMessage>(std::move(prepared).value());
    return OutgoingMessage{
        .message_id = message->message_id(),
        .attachments = message->attachments(),
        .size = message->size(),
        .write = [message](base::Writer& sink, log::Logger* log_to) {
          return message->WriteTo(sink, log_to);
        },
    };
  };
  return newClient(config, log, std::move(dialers), std::move(composer));
}

}  // namespace larkpost::smtp
