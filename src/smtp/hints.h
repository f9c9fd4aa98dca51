// Hints: what the operator may have got wrong, added to an error of the
// client where its text and the dialogue point to a known slip in the
// settings. Each adds " (<hint>)" to the error's text and keeps its kind;
// any other error comes back as it is.
#pragma once

#include "base/status.h"
#include "smtp/session.h"

namespace larkpost::smtp {

/// A reply that says "Helo command rejected" (Postfix's HELO restrictions,
/// at EHLO or, delayed, at RCPT): set smtp.helo_name to this machine's
/// fully qualified name ("localhost" unless set).
base::Status withHeloHint(base::Status status);

/// An implicit-TLS handshake answered in another protocol (kWrongProtocol):
/// the server starts in plain text, so smtp.tls was meant.
base::Status withPlainTextServerHint(base::Status status);

/// A plain connection that got no greeting in time (kTimedOut): the port
/// expects TLS from the first byte (465), so smtp.ssl was meant.
base::Status withImplicitTlsPortHint(base::Status status);

/// A failed AUTH on `session` while it is plain, advertises no mechanism
/// and offers STARTTLS: the server takes AUTH only after it (Postfix with
/// smtpd_tls_auth_only), so smtp.tls is needed.
base::Status withAuthAfterStartTlsHint(base::Status status, const Session& session);

}  // namespace larkpost::smtp
