#include "smtp/message.h"

namespace larkpost::smtp {

// Placeholder until the composition is written here.
MessageSources SystemMessageSources() { return MessageSources{}; }

base::Status writeMessage(base::Writer&, const Mail&, std::span<base::NamedReader* const>,
                          log::Logger*, const MessageSources&) {
  return base::Status::Error("message composition is not available yet");
}

}  // namespace larkpost::smtp
