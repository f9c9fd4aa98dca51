// Error texts from OpenSSL's error queue and from SSL call results.

#include "net/tls_error.h"

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "net/transport.h"

namespace larkpost::net {
namespace {

// One queue entry as text: its reason, and the detail some entries carry.
std::string entryText(unsigned long e, const char* data, int flags, const SSL* ssl) {
  if (ssl != nullptr && ERR_GET_LIB(e) == ERR_LIB_SSL &&
      ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) {
      return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(result));
    }
  }
  std::string text;
  if (const char* reason = ERR_reason_error_string(e); reason != nullptr) {
    text = reason;
  } else {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
    text += fmt::format(" ({})", data);
  }
  return text;
}

// What the queue says of the failure, for its kind.
struct queueKinds {
  bool not_tls = false;  // the peer's bytes were no TLS record at all
  bool cut_off = false;  // the peer closed the connection in the middle of a record
};

// Empties the queue; the newest entry comes first, repeated texts once.
// `kinds` (when given) tells whether an entry says the peer's bytes were
// no TLS record at all, as when a server greets in plain text, or that the
// connection ended in the middle of the protocol.
std::string drainQueue(const SSL* ssl, queueKinds* kinds = nullptr) {
  std::vector<std::string> texts;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    if (kinds != nullptr && ERR_GET_LIB(e) == ERR_LIB_SSL) {
      if (ERR_GET_REASON(e) == SSL_R_WRONG_VERSION_NUMBER) kinds->not_tls = true;
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) kinds->cut_off = true;
    }
    std::string text = entryText(e, data, flags, ssl);
    bool seen = false;
    for (const auto& t : texts) seen = seen || t == text;
    if (!seen) texts.push_back(std::move(text));
  }
  if (texts.empty()) return "unknown TLS library error";
  std::string joined;
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    if (!joined.empty()) joined += ": ";
    joined += *it;
  }
  return joined;
}

}  // namespace

base::Status OpenSslError(std::string_view context) {
  return base::Status::Error(fmt::format("{}: {}", context, drainQueue(nullptr)));
}

base::Status SslCallError(std::string_view context, const SSL* ssl, int ret) {
  const int saved_errno = errno;
  switch (int code = SSL_get_error(ssl, ret)) {
    case SSL_ERROR_SSL:
      break;
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return base::Status::Error(fmt::format("{}: connection closed by peer", context),
                                 base::Status::Kind::kTransient);
    case SSL_ERROR_SYSCALL:
      // With nothing queued, the cause is the system call's errno, or a
      // peer that closed the connection in the middle of the protocol.
      if (ERR_peek_error() == 0) {
        if (saved_errno != 0) return ConnectionError(context, saved_errno);
        return base::Status::Error(fmt::format("{}: connection closed by peer", context),
                                   base::Status::Kind::kTransient);
      }
      break;
    default:
      // Retry requests are the caller's to serve before asking for an
      // error; any other outcome is a failure like any other.
      ERR_clear_error();
      return base::Status::Error(
          fmt::format("{}: TLS call did not complete (SSL error {})", context, code));
  }
  queueKinds kinds;
  std::string reason = drainQueue(ssl, &kinds);
  auto kind = base::Status::Kind::kOther;
  if (kinds.not_tls) {
    kind = base::Status::Kind::kWrongProtocol;
  } else if (kinds.cut_off) {
    kind = base::Status::Kind::kTransient;
  }
  return base::Status::Error(fmt::format("{}: {}", context, reason), kind);
}

}  // namespace larkpost::net
