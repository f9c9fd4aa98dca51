/*
 * Compiles Files.SourceRegex with RE2 on the first call, caches the shared pattern in
 * Files.sourceRegex, and returns that cached pattern on later calls.
 */
#include "app/config.h"

namespace larkpost::app {

base::Result<const re2::RE2*> appConfig::getFilesSourceRegex() {
  if (Files.sourceRegex) return Files.sourceRegex.get();
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(Files.SourceRegex, options);
  if (!re->ok()) return base::Status::Error(re->error());
  Files.sourceRegex = std::move(re);
  return Files.sourceRegex.get();
}

}  // namespace larkpost::app
