// Error texts from OpenSSL's error queue and from SSL call results.

#include "net/tls_error.h"

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>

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

// Empties the queue; the newest entry comes first, repeated texts once.
// `not_tls` (when given) tells whether an entry says the peer's bytes were
// no TLS record at all, as when a server greets in plain text.
std::string drainQueue(const SSL* ssl, bool* not_tls = nullptr) {
  std::vector<std::string> texts;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    if (not_tls != nullptr && ERR_GET_LIB(e) == ERR_LIB_SSL &&
        ERR_GET_REASON(e) == SSL_R_WRONG_VERSION_NUMBER) {
      *not_tls = true;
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
      return base::Status::Error(fmt::format("{}: connection closed by peer", context));
    case SSL_ERROR_SYSCALL:
      // With nothing queued, the cause is the system call's errno, or a
      // peer that closed the connection in the middle of the protocol.
      if (ERR_peek_error() == 0) {
        if (saved_errno != 0) return base::ErrnoError(context, saved_errno);
        return base::Status::Error(fmt::format("{}: connection closed by peer", context));
      }
      break;
    default:
      // Retry requests are the caller's to serve before asking for an
      // error; any other outcome is a failure like any other.
      ERR_clear_error();
      return base::Status::Error(
          fmt::format("{}: TLS call did not complete (SSL error {})", context, code));
  }
  bool not_tls = false;
  std::string reason = drainQueue(ssl, &not_tls);
  return base::Status::Error(
      fmt::format("{}: {}", context, reason),
      not_tls ? base::Status::Kind::kWrongProtocol : base::Status::Kind::kOther);
}

}  // namespace larkpost::net
