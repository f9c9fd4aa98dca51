#include "base/status.h"

#include <cstring>

#include <fmt/format.h>

namespace larkpost::base {

Status Status::Wrap(std::string_view context) const {
  return Error(fmt::format("{}: {}", context, message_), kind_);
}

Status ErrnoError(std::string_view context, int err, Status::Kind kind) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  if (context.empty()) return Status::Error(text, kind);
  return Status::Error(fmt::format("{}: {}", context, text), kind);
}

}  // namespace larkpost::base
