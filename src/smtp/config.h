// Config and Mail: the SMTP settings and the message the configuration fills.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace larkpost::net {
class TlsClientConfig;
}  // namespace larkpost::net

namespace larkpost::smime {
class Protection;
}  // namespace larkpost::smime

namespace larkpost::smtp {

/// How long SendMail waits on the server at each step. The defaults are those
/// of RFC 5321 section 4.5.3.2, long enough that no working server trips
/// them.
struct Timeouts {
  std::chrono::seconds connect{60};      // TCP connect, for each address tried
  std::chrono::seconds handshake{300};   // a TLS handshake: implicit TLS or STARTTLS
  std::chrono::seconds command{300};     // the greeting, and the replies to EHLO, HELO,
                                         // STARTTLS, each AUTH step, MAIL and RCPT
  std::chrono::seconds data{120};        // the reply to DATA
  std::chrono::seconds data_block{180};  // a write of message data that makes no progress
  std::chrono::seconds data_end{600};    // the reply to the end-of-data line
  std::chrono::seconds quit{60};         // the reply to QUIT
};

/// smtp.oauth2: logging in with an OAuth 2.0 access token (XOAUTH2 or
/// OAUTHBEARER) in place of a password. The token comes from TokenFile at
/// load, or from the built-in token request to TokenURL before connecting.
struct OAuth2Config {
  bool Enabled = false;    // smtp.oauth2 was given
  std::string Mechanism;   // "XOAUTH2" or "OAUTHBEARER" as written (any case); empty: by the server
  std::string TokenFile;   // read at load into Token
  std::string TokenURL;    // https only
  std::string ClientID;
  std::string ClientSecretFile;  // read at load into ClientSecret
  std::string RefreshTokenFile;  // read at load into RefreshToken; a rotated token is written back
  std::string Scope;
  // Secrets, never logged.
  std::string Token;
  std::string ClientSecret;
  std::string RefreshToken;
};

/// How to reach and log in to the SMTP server, plus two values derived from
/// it on first use and cached here. SSL selects implicit TLS; otherwise TLS
/// selects STARTTLS; with neither the connection stays plain. Every mode
/// authenticates.
struct Config {
  std::string Host;
  uint16_t Port = 0;  // 0: not set
  bool SSL = false;
  bool TLS = false;
  bool InsecureSkipVerify = false;
  std::string HeloName;  // the name given with EHLO and HELO; empty: "localhost"
  std::string Username;
  std::string Password;  // used for authentication only; never logged
  uint32_t Timeout = 0;  // seconds, one bound for every wait on the server; 0: the defaults
  OAuth2Config OAuth2;

  // Derived caches; never loaded from the configuration file.
  std::string hostport;
  std::shared_ptr<net::TlsClientConfig> tlsClientConfig;

  /// "Host:Port" (no brackets added), cached once both are set; the empty
  /// text, with nothing cached, while Host is empty or Port is 0.
  const std::string& getHostport();
  /// The TLS client settings, built by genTLSClientConfig on first use and
  /// cached. Fails only when the TLS library cannot make a context; nothing is
  /// cached then.
  base::Result<std::shared_ptr<net::TlsClientConfig>> getTLSClientConfig();
  /// The defaults, or every bound Timeout seconds long when Timeout is not 0.
  Timeouts getTimeouts() const;
  /// New TLS client settings from Host and InsecureSkipVerify.
  base::Result<std::shared_ptr<net::TlsClientConfig>> genTLSClientConfig() const;
};

/// The one message of a run. Each address is one mailbox as written
/// (mime::ParseMailbox): "a@example.com" or "Name <a@example.com>"; the
/// envelope takes its bare address, the header the whole mailbox.
struct Mail {
  std::string From;
  std::vector<std::string> To;
  std::vector<std::string> Copy;
  std::vector<std::string> BlindCopy;  // envelope only; never written in the message
  std::string Subject;
  std::string Body;  // UTF-8; empty means no text part
  bool BodyIsHTML = false;
  /// The left part of the Message-ID (32 lowercase hex digits) when a send of
  /// the same files must carry the same one, so that a receiver can drop a
  /// duplicate; empty: a random one for every message.
  std::string MessageIdentity;
  /// mail.smime, loaded and checked: every message is signed, encrypted to
  /// the recipients' certificates, or both. Null: sent as composed.
  std::shared_ptr<const smime::Protection> SMIME;
};

}  // namespace larkpost::smtp
