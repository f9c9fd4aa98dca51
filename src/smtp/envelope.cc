// The envelope's addresses from the Mail record.

#include "smtp/envelope.h"

#include <fmt/format.h>

#include <utility>

#include "base/quoted.h"
#include "mime/address.h"

namespace larkpost::smtp {

// Parses each entry of the Mail record as a mailbox and keeps only its bare address, in the order
// From, To, Copy, BlindCopy. The parsing lambda writes into the same result it fills, so
// needs_utf8 keeps the first address needing SMTPUTF8 and later ones leave it alone. The first
// entry that fails to parse ends the call, and the addresses gathered so far are discarded.
base::Result<envelopeAddresses> envelopeOf(const Mail& mail) {
  envelopeAddresses out;
  auto bareAddress = [&out](const std::string& text) -> base::Result<std::string> {
    base::Result<mime::Mailbox> box = mime::ParseMailbox(text);
    if (!box.ok()) {
      return base::Status::Error(fmt::format("{} {}", base::quoted(text), box.error().message()));
    }
    if (box->needsSmtpUtf8() && out.needs_utf8.empty()) out.needs_utf8 = box->address();
    return box->address();
  };
  if (!mail.From.empty()) {
    base::Result<std::string> from = bareAddress(mail.From);
    if (!from.ok()) return from.error().Wrap("SMTP error (during mail from)");
    out.from = std::move(*from);
  }
  for (const auto* list : {&mail.To, &mail.Copy, &mail.BlindCopy}) {
    for (const std::string& rcpt : *list) {
      base::Result<std::string> address = bareAddress(rcpt);
      if (!address.ok()) return address.error().Wrap("SMTP error (during rcpt to)");
      out.recipients.push_back(std::move(*address));
    }
  }
  return out;
}

}  // namespace larkpost::smtp
