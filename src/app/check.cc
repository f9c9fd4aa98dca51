// The -check step: connect, log in and quit, telling what was found.
#include "app/check.h"

#include <chrono>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "base/quoted.h"
#include "base/text.h"
#include "run/exit_status.h"
#include "smime/certificates.h"
#include "smime/protection.h"

namespace larkpost::app {
namespace {

// "2026-03-16": a UTC date, as certificates count in UTC.
std::string utcDate(std::chrono::system_clock::time_point t) {
  // Converts the time with gmtime_r. A time it cannot represent gives "?" instead of a date.
  // tm_year counts from 1900 and tm_mon from 0.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm utc {};
  if (gmtime_r(&secs, &utc) == nullptr) return "?";
  return fmt::format("{:04d}-{:02d}-{:02d}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

void logTls(const config::appConfig& config, const net::TransportInfo& info, log::Logger& log,
            base::TimePoint now) {
  // An empty tls_version means no TLS was negotiated, so the cipher and certificate lines are
  // skipped.
  if (info.tls_version.empty()) {
    (void)log.Infof("TLS: none, the connection is plain (neither smtp.ssl nor smtp.tls is set)");
    return;
  }
  (void)log.Infof("TLS: {} with {} ({})", info.tls_version, info.cipher,
                  config.SMTP.SSL ? "implicit TLS" : "STARTTLS");
  // Without a subject or an expiry there is nothing to date, so the certificate line is left out.
  if (info.certificate_subject.empty() || !info.certificate_expires) return;
  const auto left = *info.certificate_expires - now;
  // floor rounds toward negative infinity: 30 hours left gives 1 day, and an expiry 1 hour ago
  // gives -1, which takes the expired branch and prints "1 days ago".
  const auto days = std::chrono::floor<std::chrono::days>(left).count();
  const std::string until = utcDate(*info.certificate_expires);
  // With kCertificateWarningDays at 14, 13 days left is logged as a warning and 14 days left is
  // logged at info.
  if (days < 0) {
    (void)log.Warningf("Server certificate {} expired {} days ago ({})",
                       base::quoted(info.certificate_subject), -days, until);
  } else if (days < kCertificateWarningDays) {
    (void)log.Warningf("Server certificate {} expires in {} days ({})",
                       base::quoted(info.certificate_subject), days, until);
  } else {
    (void)log.Infof("Server certificate {} expires in {} days ({})",
                    base::quoted(info.certificate_subject), days, until);
  }
}

}  // namespace

// The certificates of mail.smime, which the load checked (and warned of
// when they end within smime::kExpiryWarningDays).
void logSmimeCertificates(const config::appConfig& config, log::Logger& log, base::TimePoint now) {
  // Without mail.smime nothing is logged.
  if (!config.Mail.SMIME) return;
  for (const smime::CertificateSummary& cert : config.Mail.SMIME->certificates()) {
    // Rounds down to whole days in the same way as the server certificate, but always logs at info
    // level.
    const auto days = std::chrono::floor<std::chrono::days>(cert.not_after - now).count();
    (void)log.Infof("S/MIME {} certificate {} ({}) expires in {} days ({})", cert.role,
                    base::quoted(cert.subject), cert.key, days, smime::UtcDate(cert.not_after));
  }
}


void describeConnection(const config::appConfig& config, const smtp::Connection& conn,
                        log::Logger& log, base::TimePoint now) {
  const smtp::ConnectionInfo info = conn.Describe();
  (void)log.Infof("Connected to {}", info.transport.peer);
  logTls(config, info.transport, log, now);
  (void)log.Infof("Logged in as {} with {}", base::quoted(info.account), info.mechanism);
  // A size_limit of zero or below is reported as no announced limit.
  if (info.size_limit > 0) {
    (void)log.Infof("The server accepts messages of up to {} bytes (SIZE)",
                    base::WithThousands(info.size_limit));
  } else {
    (void)log.Infof("The server announces no size limit");
  }
}

int checkConnection(const config::appConfig& config, smtp::Client& client, log::Logger& log,
                    base::TimePoint now) {
  logSmimeCertificates(config, log, now);
  // Connect carries out the connection, TLS and login together. Any failure there ends the check
  // before anything is described.
  base::Result<std::unique_ptr<smtp::Connection>> conn = client.Connect();
  if (!conn.ok()) {
    (void)log.Errorf("Check failed: {}", conn.error().message());
    return run::exitStatusOf(conn.error());
  }
  describeConnection(config, **conn, log, now);
  // Close says QUIT; a failing QUIT fails the check as well, so the pass line is never logged.
  if (base::Status closed = (*conn)->Close(); !closed.ok()) {
    (void)log.Errorf("Check failed: {}", closed.message());
    return run::exitStatusOf(closed);
  }
  (void)log.Infof("Check passed: nothing was sent");
  // kExitCompleted is the 0 exit status promised when every step succeeded.
  return run::kExitCompleted;
}

}  // namespace larkpost::app
