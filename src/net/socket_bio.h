// SocketBio: an OpenSSL BIO over a connected socket that never raises SIGPIPE.
#pragma once

#include "net/openssl_handles.h"

namespace larkpost::net {

/// A BIO that reads with recv(2) and writes with send(2) and MSG_NOSIGNAL on
/// `fd`, which it does not own (closing the BIO leaves the socket open). A
/// peer that went away is an error value (EPIPE, ECONNRESET) in errno, never
/// a signal. EINTR is retried. On a non-blocking socket, EAGAIN sets the
/// retry flags OpenSSL expects, so SSL calls report SSL_ERROR_WANT_READ or
/// SSL_ERROR_WANT_WRITE. Returns nullptr when OpenSSL cannot allocate (the
/// cause is on the error queue).
/// REQUIRES: `fd` stays open for as long as the BIO is used.
BioPtr NewSocketBio(int fd);

}  // namespace larkpost::net
