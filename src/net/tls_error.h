// Readable error texts from OpenSSL: its thread-local error queue, and the
// outcome of an SSL I/O or handshake call.
#pragma once

#include <string_view>

#include <openssl/ssl.h>

#include "base/status.h"

namespace larkpost::net {

/// Drains the calling thread's OpenSSL error queue into the failure
/// "context: reason", newest entry first when there are several
/// ("context: outer reason: inner reason"). With an empty queue the reason
/// reads "unknown TLS library error".
base::Status OpenSslError(std::string_view context);

/// The failure of an SSL call on `ssl` that returned `ret` (SSL_connect,
/// SSL_accept, SSL_read_ex, SSL_write_ex ...), as "context: reason". A failed
/// certificate check reads "certificate verify failed: <the X509 reason>"
/// (for example "... : hostname mismatch"); a system error carries the
/// system's text; a peer that closed the connection reads "connection closed
/// by peer"; a peer whose bytes are no TLS record ("wrong version number",
/// as when a server greets in plain text) gives a failure of kind
/// kWrongProtocol. A connection the peer closed or reset, or that ended in
/// the middle of a record, is of kind kTransient; a failed certificate check
/// and every other TLS error of kind kOther. A request to retry (SSL_ERROR_WANT_READ or _WRITE) is the
/// caller's to serve first; here it is a failure like any other. Drains the
/// error queue. Call it right after the failed call, on the same thread,
/// before anything else touches errno or the queue.
base::Status SslCallError(std::string_view context, const SSL* ssl, int ret);

}  // namespace larkpost::net
