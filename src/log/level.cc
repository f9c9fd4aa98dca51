/*
 * Orders levels by their 8-bit value and gives the four fixed values their names.
 */
#include "log/level.h"

namespace larkpost::log {

bool level::Includes(const Level* other) const {
  auto* o = dynamic_cast<const level*>(other);
  // A foreign Level or nullptr never passes, so such a line is never logged.
  return o != nullptr && o->value_ >= value_;
}

std::string_view level::String() const {
  switch (value_) {
    case 0: return "debug";
    case 10: return "info";
    case 20: return "warning";
    case 30: return "error";
    default: return "general";
  }
}

}  // namespace larkpost::log
