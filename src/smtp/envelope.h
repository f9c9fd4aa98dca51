// The envelope of a message: the bare addresses that MAIL FROM and RCPT TO
// carry, taken from the Mail record.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "smtp/config.h"

namespace larkpost::smtp {

/// The bare addresses of one message's envelope, and whether one of them
/// needs SMTPUTF8.
struct envelopeAddresses {
  std::string from;  // empty: the null reverse-path
  std::vector<std::string> recipients;  // To, Copy, then BlindCopy, in order
  std::string needs_utf8;  // the first address whose local part is not ASCII, bare; empty: none
};

/// The envelope of `mail`: the bare address (mime::Mailbox::address) of each
/// entry, display names dropped. The configuration was checked at load; an
/// entry that still does not parse fails with
/// "SMTP error (during mail from): "<entry>" <why>" (or "during rcpt to").
base::Result<envelopeAddresses> envelopeOf(const Mail& mail);

}  // namespace larkpost::smtp
