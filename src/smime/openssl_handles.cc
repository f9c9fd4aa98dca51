// Turning OpenSSL's error queue into a Status.
#include "smime/openssl_handles.h"

#include <string>

#include <fmt/format.h>
#include <openssl/err.h>

namespace larkpost::smime {

base::Status OpenSslError(std::string_view context) {
  std::string reasons;
  // The queue holds the oldest entry first; the newest says most about
  // what the caller asked for.
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    std::string text = reason != nullptr ? reason : fmt::format("error {:x}", code);
    reasons = reasons.empty() ? text : fmt::format("{}: {}", text, reasons);
  }
  if (reasons.empty()) reasons = "unknown OpenSSL error";
  return base::Status::Error(fmt::format("{}: {}", context, reasons));
}

}  // namespace larkpost::smime
