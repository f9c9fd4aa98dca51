// checkConnection: the -check step, which tries the settings of smtp
// without sending anything.
#pragma once

#include "base/local_time.h"
#include "config/config.h"
#include "log/logger.h"
#include "smtp/client.h"

namespace larkpost::app {

/// Logs each certificate of mail.smime first: "S/MIME <recipient|signing>
/// certificate %q (<key and file>) expires in <n> days (<date>)". Then
/// connects through `client` as a run would (implicit TLS or STARTTLS as
/// configured, EHLO, AUTH), logs at info level what it found, then says
/// QUIT: no message, no file touched. The lines: "Connected to <address>",
/// the TLS version and cipher (or that the connection is plain), the
/// server certificate's subject and the days until it expires (a warning
/// under kCertificateWarningDays), the mechanism and the account, the
/// server's size limit. `now` dates the certificate's remaining days.
/// Returns 0 when every step succeeded; else logs "Check failed: <cause>"
/// and returns exitStatusOf(cause): 75 when it may pass by itself, else 1.
int checkConnection(const config::appConfig& config, smtp::Client& client, log::Logger& log,
                    base::TimePoint now);

/// The lines of checkConnection that need no connection: each certificate
/// of mail.smime, with its subject and expiry.
void logSmimeCertificates(const config::appConfig& config, log::Logger& log,
                          base::TimePoint now);

/// The lines of checkConnection that tell what the connection `conn`
/// found: the peer, its TLS, the login, the server's size limit.
void describeConnection(const config::appConfig& config, const smtp::Connection& conn,
                        log::Logger& log, base::TimePoint now);

/// Below this many days left, the certificate's line is a warning.
inline constexpr int kCertificateWarningDays = 14;

}  // namespace larkpost::app
