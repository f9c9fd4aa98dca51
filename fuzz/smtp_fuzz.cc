// Fuzz target: SendMail against a server whose every byte is fuzzed, through
// the FakeServer transport, covering the reply parser, the greeting exchange,
// STARTTLS, the AUTH exchange (PLAIN and LOGIN with a password, XOAUTH2 and
// OAUTHBEARER with an access token), the envelope, the data writer and the
// closing steps.
//
// Input: four option bytes, then the server's script (see Options and
// Script below). Each input is sent twice: once with every Read returning one
// byte, so the recorded dialogue shows exactly which reply answered which
// command, and once with whole chunks, which exercises the buffering. The
// invariants:
// - SendMail returns (a hang is a libFuzzer time-out) and nothing crashes;
// - success only when the whole message and the end-of-data line went out,
//   the reply read right after them was 250, and QUIT then got 221 or its
//   failure was logged as a warning (the message was the server's already);
// - credentials go out only over TLS or to localhost: never on a plain
//   connection to another host, never before STARTTLS completed;
// - a failed composition never ends the data: no end-of-data line goes out;
// - after a wait on the server expired, nothing more is written (no QUIT
//   waits on a dead peer) and the send fails;
// - no log line and no error text holds the password or the token, or a
//   base64 form in which they go out, also split over the lines of a reply;
// - no AUTH line is longer than 512 octets with its CR LF;
// - every log line is one line of printable text, whatever the server sent;
// - without STARTTLS, how the bytes are cut into reads changes nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/quoted.h"
#include "fuzz/fuzz_check.h"
#include "log/level.h"
#include "log/logger.h"
#include "mime/base64.h"
#include "net/tls_config.h"
#include "smtp/client_internal.h"
#include "smtp/smtp_auth_oauth.h"
#include "testing/fake_transport.h"

namespace larkpost::fuzz {
namespace {

using base::Status;

// ---------------------------------------------------------------------------
// Options

enum class Mode { kPlainLocal, kStartTls, kImplicitTls, kPlainRemote };
enum class Composition { kPieces, kFails, kEmpty, kLarge };
// How the client logs in: a password, or an access token with the mechanism
// chosen by the server's list, XOAUTH2 configured, or a token too long for
// the AUTH line.
enum class Credential { kPassword, kToken, kTokenXOAuth2, kLongToken };

constexpr std::string_view kUsername = "user@example.com";
// The size every message is declared with; MAIL carries it when the server
// lists SIZE.
constexpr uint64_t kDeclaredSize = 1000;
constexpr std::string_view kPasswords[] = {
    "Tr0ub4dor&3-horse",
    "p\xc3\xa4sswort-\xc3\xbcnicode-42",
    "pw with \"quotes\" and \\ back",
    "\x01\x02 raw bytes \xfe\x80 pw",
};

/// byte 0: bits 0-1 the mode; bit 2 the TLS handshake of STARTTLS fails;
///         bits 3-4 the password; bits 5-6 the composition; bit 7 the sender
///         holds CR LF.
/// byte 1: 0 no write limit; 1..127: client writes fail after 8 * n bytes;
///         128..255: after 1024 * (n - 128) bytes.
/// byte 2: bits 0-1 To, bits 2-3 Cc, bits 4-5 Bcc: how many recipients each;
///         bit 6 dialing fails; bit 7 the failing client writes (byte 1)
///         fail as expired waits instead of a broken pipe.
/// byte 3: bits 0-1 the credential.
struct Options {
  Mode mode = Mode::kPlainLocal;
  bool fail_starttls = false;
  std::string_view password = kPasswords[0];
  Composition composition = Composition::kPieces;
  bool bad_sender = false;
  size_t write_limit = std::string::npos;
  int to = 1, cc = 0, bcc = 0;
  bool dial_fails = false;
  bool writes_time_out = false;
  Credential credential = Credential::kPassword;
};

constexpr size_t kOptionBytes = 4;

// The access token of the token credentials.
std::string TokenOf(const Options& o) {
  if (o.credential == Credential::kLongToken) {
    std::string token;
    while (token.size() < 700) token += "eyJ0eXAiOiJKV1Qi.fuzz-";
    return token;
  }
  return "ya29.a0AfB_fuzz-token";
}

Options ParseOptions(std::string_view bytes) {
  Options o;
  const auto at = [&](size_t i) { return i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0; };
  const uint8_t b0 = at(0), b1 = at(1), b2 = at(2), b3 = at(3);
  o.mode = static_cast<Mode>(b0 & 3);
  o.fail_starttls = b0 & 4;
  o.password = kPasswords[(b0 >> 3) & 3];
  o.composition = static_cast<Composition>((b0 >> 5) & 3);
  o.bad_sender = b0 & 0x80;
  if (b1 != 0) o.write_limit = b1 < 128 ? size_t{b1} * 8 : size_t{b1 - 128u} * 1024;
  o.to = b2 & 3;
  o.cc = (b2 >> 2) & 3;
  o.bcc = (b2 >> 4) & 3;
  o.dial_fails = b2 & 0x40;
  o.writes_time_out = b2 & 0x80;
  o.credential = static_cast<Credential>(b3 & 3);
  return o;
}

/// The server's bytes: chunks separated by 0xFF, sent in order; a chunk that
/// is the single byte 0xFE is a failing read instead, and 0xFD a read whose
/// wait expires. After the last chunk the server has closed the connection.
void LoadScript(std::string_view script, testing::FakeServer& server) {
  for (;;) {
    const size_t sep = script.find('\xff');
    const std::string_view chunk = script.substr(0, sep);
    if (chunk == "\xfe") {
      server.FailRead("connection reset by peer");
    } else if (chunk == "\xfd") {
      server.TimeOutRead();
    } else {
      server.Send(std::string(chunk));
    }
    if (sep == std::string_view::npos) return;
    script.remove_prefix(sep + 1);
  }
}

// ---------------------------------------------------------------------------
// The message

constexpr std::string_view kCompositionError =
    "SMTP error (during transmission of attachment \"a.bin\"): read failed";

// Pieces that exercise the data writer's state across writes: a leading dot,
// a bare LF, a CR LF pair split between writes, a line of one dot, a lone CR,
// an unfinished last line.
constexpr std::string_view kPieces[] = {
    ".starts with a dot\n", "bare LF above\r", "\n", ".\r\n", "lone\rCR\r\n", "no final break",
};
// The same on the wire after "DATA", end-of-data line included.
constexpr std::string_view kPiecesWire =
    "..starts with a dot\r\nbare LF above\r\n..\r\nlone\rCR\r\nno final break\r\n.\r\n";

// More than the session's 64 KiB output buffer, every seventh line dotted.
const std::string& LargeMessage() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < 70000; ++i) {
      t += fmt::format("{}line {:05d} of a message longer than one buffer\r\n",
                       i % 7 == 0 ? "." : "", i);
    }
    return t;
  }();
  return text;
}
const std::string& LargeMessageWire() {
  static const std::string wire = [] {
    std::string w;
    const std::string& text = LargeMessage();
    for (size_t pos = 0; pos < text.size();) {
      const size_t end = text.find("\r\n", pos) + 2;
      if (text[pos] == '.') w += '.';
      w.append(text, pos, end - pos);
      pos = end;
    }
    return w + ".\r\n";
  }();
  return wire;
}

// What must follow "DATA\r\n" on the wire when the send succeeds.
std::string_view ExpectedWire(Composition c) {
  switch (c) {
    case Composition::kPieces:
      return kPiecesWire;
    case Composition::kEmpty:
      return ".\r\n";
    case Composition::kLarge:
      return LargeMessageWire();
    case Composition::kFails:
      break;
  }
  return "";
}

Status Compose(Composition c, base::Writer& sink, bool* called) {
  *called = true;
  switch (c) {
    case Composition::kPieces:
      // Write failures are ignored here, as the composition does for
      // everything but attachment data: the close reports a broken link.
      for (std::string_view piece : kPieces) (void)sink.Write(piece);
      return Status::OK();
    case Composition::kFails:
      (void)sink.Write("Subject: partial\r\n\r\nfirst half of an attach");
      return Status::Error(std::string(kCompositionError));
    case Composition::kEmpty:
      return Status::OK();
    case Composition::kLarge:
      return sink.Write(LargeMessage());
  }
  return Status::OK();
}

// ---------------------------------------------------------------------------
// The recorded dialogue

struct Event {
  enum class Kind { kRead, kWrite, kStartTls, kExpired };
  Kind kind;
  std::string bytes;  // read, or accepted by the server
};

/// Passes everything on to the FakeServer's transport, records it, and cuts
/// reads to one byte when asked.
class RecordingTransport final : public net::Transport {
 public:
  RecordingTransport(std::unique_ptr<net::Transport> inner, testing::FakeServer* server,
                     bool byte_reads, std::vector<Event>* events)
      : inner_(std::move(inner)), server_(server), byte_reads_(byte_reads), events_(events) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    if (byte_reads_ && buf.size() > 1) buf = buf.first(1);
    auto n = inner_->Read(buf);
    if (n.ok() && *n > 0) events_->push_back({Event::Kind::kRead, std::string(buf.data(), *n)});
    if (!n.ok() && n.error().timed_out()) events_->push_back({Event::Kind::kExpired, ""});
    return n;
  }
  Status Write(std::string_view data) override {
    const size_t before = server_->written.size();
    Status st = inner_->Write(data);
    events_->push_back({Event::Kind::kWrite, server_->written.substr(before)});
    if (st.timed_out()) events_->push_back({Event::Kind::kExpired, ""});
    return st;
  }
  Status StartTLS(const net::TlsClientConfig& config) override {
    events_->push_back({Event::Kind::kStartTls, ""});
    return inner_->StartTLS(config);
  }
  bool Encrypted() const override { return inner_->Encrypted(); }
  void SetWaitLimit(net::WaitLimit limit) override { inner_->SetWaitLimit(limit); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<net::Transport> inner_;
  testing::FakeServer* server_;
  bool byte_reads_;
  std::vector<Event>* events_;
};

// ---------------------------------------------------------------------------
// One send

class StringSink final : public base::Writer {
 public:
  Status Write(std::string_view d) override {
    text.append(d);
    return Status::OK();
  }
  std::string text;
};

struct Run {
  Status status;
  std::string written;  // everything the server received
  std::vector<Event> events;
  std::string log;
  size_t tls_started_at = std::string::npos;
  bool composed = false;
};

const std::shared_ptr<net::TlsClientConfig>& TlsSettings() {
  // Building an OpenSSL context per input would dominate the run time; the
  // settings are immutable, so one serves every send.
  static const std::shared_ptr<net::TlsClientConfig> settings = [] {
    auto built = net::TlsClientConfig::New("mail.example.com", false);
    FUZZ_CHECK(built.ok(), built.status().message());
    return *built;
  }();
  return settings;
}

smtp::Mail MakeMail(const Options& o) {
  smtp::Mail mail;
  mail.From = o.bad_sender ? "from@example.com>\r\nRCPT TO:<evil@example.com" : "from@example.com";
  for (int i = 0; i < o.to; ++i) mail.To.push_back(fmt::format("to{}@example.com", i));
  for (int i = 0; i < o.cc; ++i) mail.Copy.push_back(fmt::format("cc{}@example.com", i));
  for (int i = 0; i < o.bcc; ++i) mail.BlindCopy.push_back(fmt::format("bcc{}@example.com", i));
  mail.Subject = "fuzz";
  return mail;
}

Run Send(const Options& o, std::string_view script, bool byte_reads) {
  Run run;
  testing::FakeServer server;
  LoadScript(script, server);
  if (o.fail_starttls) server.FailStartTLS("handshake failed");
  if (o.write_limit != std::string::npos) {
    if (o.writes_time_out) {
      server.TimeOutWritesAfter(o.write_limit);
    } else {
      server.FailWritesAfter(o.write_limit);
    }
  }

  smtp::Config config;
  config.Host = o.mode == Mode::kPlainLocal ? "localhost" : "mail.example.com";
  config.Port = o.mode == Mode::kImplicitTls ? 465 : o.mode == Mode::kStartTls ? 587 : 25;
  config.SSL = o.mode == Mode::kImplicitTls;
  config.TLS = o.mode == Mode::kStartTls;
  config.Username = std::string(kUsername);
  if (o.credential == Credential::kPassword) {
    config.Password = std::string(o.password);
  } else {
    config.OAuth2.Enabled = true;
    config.OAuth2.Token = TokenOf(o);
    if (o.credential == Credential::kTokenXOAuth2) config.OAuth2.Mechanism = "xoauth2";
  }
  config.tlsClientConfig = TlsSettings();

  smtp::Dialers dialers;
  auto connect = [&](bool encrypted) -> base::Result<std::unique_ptr<net::Transport>> {
    if (o.dial_fails) return Status::Error("connect: connection refused");
    return std::unique_ptr<net::Transport>(std::make_unique<RecordingTransport>(
        server.Connect(encrypted), &server, byte_reads, &run.events));
  };
  dialers.tcp = [&](const std::string&, const net::DialLimits&) { return connect(false); };
  dialers.tls = [&](const std::string&, const net::TlsClientConfig&, const net::DialLimits&) {
    return connect(true);
  };
  auto composer = [&](const smtp::Mail&, std::span<base::NamedReader* const>)
      -> base::Result<smtp::OutgoingMessage> {
    return smtp::OutgoingMessage{
        .message_id = "<fuzz@example.com>",
        .size = kDeclaredSize,
        .write = [&](base::Writer& sink, log::Logger*) {
          return Compose(o.composition, sink, &run.composed);
        },
    };
  };

  StringSink log_sink;
  auto logger = log::NewLogger(&log_sink, log::kDebug, [] { return base::TimePoint{}; });
  auto client = smtp::newClient(&config, logger.get(), std::move(dialers), std::move(composer));
  run.status = client->SendMail(MakeMail(o), {});
  run.written = server.written;
  run.tls_started_at = server.tls_started_at;
  run.log = std::move(log_sink.text);
  return run;
}

// ---------------------------------------------------------------------------
// The checks

// The password or the token, then the base64 forms in which the client
// sends it.
std::vector<std::string> Secrets(const Options& o) {
  if (o.credential != Credential::kPassword) {
    const std::string token = TokenOf(o);
    const std::string host = o.mode == Mode::kPlainLocal ? "localhost" : "mail.example.com";
    const uint16_t port = o.mode == Mode::kImplicitTls ? 465 : o.mode == Mode::kStartTls ? 587 : 25;
    return {token, mime::EncodeBase64(smtp::XOAuth2Response(kUsername, token)),
            mime::EncodeBase64(smtp::OAuthBearerResponse(kUsername, host, port, token))};
  }
  std::string plain =
      std::string(1, '\0') + std::string(kUsername) + '\0' + std::string(o.password);
  return {std::string(o.password), mime::EncodeBase64(o.password), mime::EncodeBase64(plain)};
}

// The credentials as they appear on the wire.
std::vector<std::string> WireCredentials(const Options& o) {
  std::vector<std::string> forms = Secrets(o);
  forms.erase(forms.begin());  // the raw secret never goes out
  if (o.credential == Credential::kPassword) forms.push_back(mime::EncodeBase64(kUsername));
  return forms;
}

size_t FirstOf(std::string_view text, const std::vector<std::string>& needles) {
  size_t first = std::string_view::npos;
  for (const std::string& n : needles) first = std::min(first, text.find(n));
  return first;
}

// `text` with the joins of reply lines (" / ") taken out, so that a secret a
// server split over the lines of a reply shows whole.
std::string Unjoined(std::string text) {
  for (size_t at; (at = text.find(" / ")) != std::string::npos;) text.erase(at, 3);
  return text;
}

void CheckNoSecretLogged(const Options& o, std::string_view script, const Run& run) {
  const std::string log = Unjoined(run.log);
  const std::string message = Unjoined(run.status.message());
  for (const std::string& secret : Secrets(o)) {
    FUZZ_CHECK(log.find(secret) == std::string::npos, "log holds a secret:\n" + run.log);
    FUZZ_CHECK(message.find(secret) == std::string::npos,
               "error text holds a secret: " + run.status.message());
  }
  // The password as the log escapes it would show it; the server could send
  // text that the log shows that way itself, which is its own doing.
  if (o.credential != Credential::kPassword) return;
  std::string quoted = base::quoted(o.password);
  quoted = quoted.substr(1, quoted.size() - 2);
  if (base::EscapeControls(script).find(quoted) == std::string::npos) {
    FUZZ_CHECK(run.log.find(quoted) == std::string::npos, "log holds the quoted password");
  }
}

// Whatever the server sent, each log line is one line of printable text: no
// control character, no C1 control, no byte that is not UTF-8.
void CheckLogLines(const Run& run) {
  FUZZ_CHECK(run.log.empty() || run.log.ends_with('\n'), "log ends inside a line");
  for (size_t start = 0, end; (end = run.log.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string_view line = std::string_view(run.log).substr(start, end - start);
    FUZZ_CHECK(line.starts_with("[") && base::EscapeControls(line) == line,
               "log line with raw control characters: " + base::quoted(line));
  }
}

void CheckCredentialsProtected(const Options& o, const Run& run) {
  const size_t first = FirstOf(run.written, WireCredentials(o));
  if (o.mode == Mode::kPlainRemote) {
    // No mechanism's AUTH line goes out, and nothing that carries credentials.
    FUZZ_CHECK(first == std::string::npos && run.written.find("AUTH ") == std::string::npos,
               "credentials sent in the clear to a remote host");
  }
  // RFC 4954 section 4: a longer initial response waits for the server's
  // 334.
  for (size_t at = run.written.find("AUTH "); at != std::string::npos;
       at = run.written.find("\nAUTH ", at + 1)) {
    const size_t end = run.written.find("\r\n", at);
    const size_t begin = run.written[at] == '\n' ? at + 1 : at;
    FUZZ_CHECK(end == std::string::npos || end + 2 - begin <= 512, "an AUTH line over 512 octets");
  }
  if (o.mode == Mode::kStartTls) {
    const bool tls_done = run.tls_started_at != std::string::npos && !o.fail_starttls;
    FUZZ_CHECK(first == std::string::npos || (tls_done && first >= run.tls_started_at),
               "credentials sent before STARTTLS completed");
  }
}

// The bytes read from the first read after the write event that took the
// wire past `offset`, up to the next write.
std::string ReplyAfter(const Run& run, size_t offset) {
  size_t written = 0;
  size_t i = 0;
  for (; i < run.events.size() && written < offset; ++i) {
    if (run.events[i].kind == Event::Kind::kWrite) written += run.events[i].bytes.size();
  }
  std::string reply;
  for (; i < run.events.size() && run.events[i].kind != Event::Kind::kWrite; ++i) {
    reply += run.events[i].bytes;
  }
  return reply;
}

// `reply` begins with a line of `code`: followed by a blank, a hyphen, or
// nothing (a bare code) before the line's end.
bool StartsWithCode(std::string_view reply, std::string_view code) {
  if (!reply.starts_with(code)) return false;
  const std::string_view rest = reply.substr(code.size());
  return rest.starts_with(" ") || rest.starts_with("-") || rest.starts_with("\n") ||
         rest.starts_with("\r\n");
}

bool HasLine(std::string_view written, std::string_view line) {
  const std::string with_break = std::string(line) + "\r\n";
  return written.starts_with(with_break) || written.find("\n" + with_break) != std::string::npos;
}

// The send succeeded: everything that makes that true must show in the
// dialogue. Which reply answered which command shows only with byte-sized
// reads (`exact`); with larger ones the client may have read ahead.
void CheckSuccess(const Options& o, const Run& run, bool exact) {
  FUZZ_CHECK(o.composition != Composition::kFails && o.mode != Mode::kPlainRemote &&
                 !o.bad_sender && !(o.mode == Mode::kStartTls && o.fail_starttls),
             "success where it is impossible");
  const std::string& w = run.written;
  if (o.credential == Credential::kPassword) {
    FUZZ_CHECK(w.find("\r\nAUTH PLAIN ") != std::string::npos ||
                   w.find("\r\nAUTH LOGIN\r\n") != std::string::npos,
               "success without authenticating");
  } else {
    FUZZ_CHECK(w.find("\r\nAUTH XOAUTH2") != std::string::npos ||
                   (o.credential != Credential::kTokenXOAuth2 &&
                    w.find("\r\nAUTH OAUTHBEARER") != std::string::npos),
               "success without authenticating with the token");
  }
  bool mail_from = false;
  for (std::string_view body : {"", " BODY=8BITMIME"}) {
    for (const std::string& size : {std::string(), fmt::format(" SIZE={}", kDeclaredSize)}) {
      mail_from = mail_from || HasLine(w, fmt::format("MAIL FROM:<from@example.com>{}{}", body, size));
    }
  }
  FUZZ_CHECK(mail_from, "success without MAIL FROM");
  const smtp::Mail mail = MakeMail(o);
  for (const auto* list : {&mail.To, &mail.Copy, &mail.BlindCopy}) {
    for (const std::string& rcpt : *list) {
      FUZZ_CHECK(HasLine(w, "RCPT TO:<" + rcpt + ">"), "success without RCPT TO " + rcpt);
    }
  }
  const size_t data = w.find("\r\nDATA\r\n");
  FUZZ_CHECK(data != std::string::npos, "success without DATA");
  const size_t message = data + 8;
  const std::string_view expected = ExpectedWire(o.composition);
  // After the accepted message only QUIT may follow, cut short only with a
  // warning.
  const std::string_view rest = std::string_view(w).substr(message);
  constexpr std::string_view kQuit = "QUIT\r\n";
  FUZZ_CHECK(rest.starts_with(expected) && kQuit.starts_with(rest.substr(expected.size())),
             "the message, its end and QUIT did not go out exactly");
  const bool quit_warned = run.log.find("[warning] SMTP error (during quit): ") != std::string::npos;
  FUZZ_CHECK(rest.size() == expected.size() + kQuit.size() || quit_warned,
             "QUIT cut short without a warning");
  if (!exact) return;
  const std::string verdict = ReplyAfter(run, message + expected.size());
  FUZZ_CHECK(StartsWithCode(verdict, "250"),
             "success without 250 after the end of data: " + base::quoted(verdict));
  const std::string quit = ReplyAfter(run, w.size());
  FUZZ_CHECK(StartsWithCode(quit, "221") || quit_warned,
             "success without 221 after QUIT and without a warning: " + base::quoted(quit));
}

// Once a wait expired the connection is dead to the client: it sends
// nothing more, and the send fails, unless the wait was for the reply to
// QUIT after the server accepted the message (a warning then).
void CheckNothingAfterAnExpiredWait(const Run& run) {
  bool expired = false;
  for (const Event& e : run.events) {
    if (e.kind == Event::Kind::kExpired) expired = true;
    FUZZ_CHECK(!expired || e.kind != Event::Kind::kWrite, "a write after a wait expired");
  }
  const bool quit_warned = run.log.find("[warning] SMTP error (during quit): ") != std::string::npos;
  FUZZ_CHECK(!expired || !run.status.ok() || quit_warned,
             "success after a wait expired:\n" + run.log);
}

void CheckFailedComposition(const Run& run) {
  FUZZ_CHECK(run.status.message() == kCompositionError, run.status.message());
  const size_t data = run.written.find("\r\nDATA\r\n");
  FUZZ_CHECK(data != std::string::npos, "composed without DATA");
  FUZZ_CHECK(run.written.find("\n.\r\n", data + 6) == std::string::npos,
             "a failed composition was ended on the wire");
}

}  // namespace
}  // namespace larkpost::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace larkpost::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const Options o = ParseOptions(input);
  const std::string_view script = input.substr(std::min(kOptionBytes, size));

  const Run exact = Send(o, script, /*byte_reads=*/true);
  if (o.dial_fails) {
    FUZZ_CHECK(exact.status.message() == "SMTP dial error: connect: connection refused" ||
                   exact.status.message() == "TLS dial error: connect: connection refused",
               exact.status.message());
    return 0;
  }
  CheckNoSecretLogged(o, script, exact);
  CheckLogLines(exact);
  CheckCredentialsProtected(o, exact);
  CheckNothingAfterAnExpiredWait(exact);
  if (exact.status.ok()) CheckSuccess(o, exact, /*exact=*/true);
  if (exact.composed && o.composition == Composition::kFails) CheckFailedComposition(exact);

  const Run chunked = Send(o, script, /*byte_reads=*/false);
  CheckNoSecretLogged(o, script, chunked);
  CheckCredentialsProtected(o, chunked);
  CheckNothingAfterAnExpiredWait(chunked);
  if (exact.tls_started_at == std::string::npos && chunked.tls_started_at == std::string::npos) {
    // Only STARTTLS drops bytes read ahead; otherwise the cut of the reads
    // must not matter.
    FUZZ_CHECK(chunked.status.ok() == exact.status.ok() &&
                   chunked.status.message() == exact.status.message(),
               exact.status.message() + " vs " + chunked.status.message());
    FUZZ_CHECK(chunked.written == exact.written, "different dialogues");
    FUZZ_CHECK(chunked.log == exact.log, "different logs");
  } else if (chunked.status.ok()) {
    // Reads ahead were dropped at STARTTLS, so the byte-sized run is no
    // guide; the dialogue must still be complete.
    CheckSuccess(o, chunked, /*exact=*/false);
  }
  return 0;
}
