// appConfig: compiling and caching the source filter.
#include "config/config.h"

namespace larkpost::config {

base::Result<const re2::RE2*> appConfig::getFilesSourceRegex() {
  if (Files.sourceRegex) return Files.sourceRegex.get();
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(Files.SourceRegex, options);
  if (!re->ok()) {
    // RE2 ends its message with the part of the expression at fault; a
    // message that reaches the log shows nothing of a configured value.
    std::string message = re->error();
    const std::string tail = ": " + re->error_arg();
    if (!re->error_arg().empty() && message.ends_with(tail)) {
      message.resize(message.size() - tail.size());
    }
    return base::Status::Error(std::move(message));
  }
  Files.sourceRegex = std::move(re);
  return Files.sourceRegex.get();
}

}  // namespace larkpost::config
