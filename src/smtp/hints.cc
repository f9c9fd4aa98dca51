// The hints the client adds to its errors.

#include "smtp/hints.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/ascii.h"

namespace larkpost::smtp {
namespace {

base::Status withHint(const base::Status& status, std::string_view hint) {
  return base::Status::Error(fmt::format("{} ({})", status.message(), hint), status.kind());
}

}  // namespace

base::Status withHeloHint(base::Status status) {
  if (status.ok()) return status;
  if (base::AsciiLower(status.message()).find("helo command rejected") == std::string::npos) {
    return status;
  }
  return withHint(status, "set smtp.helo_name to this machine's fully qualified name");
}

base::Status withPlainTextServerHint(base::Status status) {
  // A server that starts in plain text greets before the handshake.
  if (status.kind() != base::Status::Kind::kWrongProtocol) return status;
  return withHint(status, "if the server starts in plain text, use smtp.tls instead of smtp.ssl");
}

base::Status withImplicitTlsPortHint(base::Status status) {
  // Such a port waits for the client's handshake, while the client waits for
  // a greeting.
  if (!status.timed_out()) return status;
  return withHint(status, "if the server expects TLS from the first byte, set smtp.ssl");
}

base::Status withAuthAfterStartTlsHint(base::Status status, const Session& session) {
  if (status.ok() || session.Encrypted() || !session.mechanisms().empty() ||
      session.extensions().count("STARTTLS") == 0) {
    return status;
  }
  return withHint(status, "the server offers AUTH only after STARTTLS: set smtp.tls");
}

}  // namespace larkpost::smtp
