// What a dry run says: the run's own decisions (the split into messages, the
// handling of each file) in words, with nothing sent or changed.
#pragma once

#include <string>

#include "config/config.h"
#include "log/logger.h"
#include "run/mailing.h"
#include "run/message_plan.h"
#include "run/message_sizes.h"
#include "run/placeholders.h"

namespace larkpost::run {

/// What the handling after the server's acceptance would do with the file
/// `name`, in the precedence the handling applies: "delete it", "rename it
/// to %q", "move it to %q" (the target path, with `dates` filled in) or
/// "leave it in place".
std::string describeHandling(const config::FilesConfig& files, const placeholderTable& dates,
                             const std::string& name);

/// Logs at info level what the run would send by `plan` over the files
/// `found`: for each message "Would send message <k> of <n>: <count>
/// file(s), <size> bytes" (the size it would declare; with
/// "zip_per_message", the archive's name after "of <n>"), then for each of
/// its files "Would send %q (<size> bytes)<compressed>, then <handling>"
/// (describeHandling; with files.compress what the file becomes, in the
/// words of dryRunWords); then "Would send <n> file(s), <total> bytes in
/// all" (and ", <total> bytes compressed" when compressing); and
/// "The messages would be ..." with mail.smime. `server_known` tells
/// whether the plan took the server's SIZE into account; when not, a last
/// line says that only a connected run learns it ("-check -dry-run").
/// `without_files`: the run would send its one message without attachments
/// (send_without_files): "Would send one message without attachments".
struct previewFacts {
  const candidateList* found = nullptr;
  const messagePlan* plan = nullptr;
  const placeholderTable* dates = nullptr;
  bool without_files = false;
  bool server_known = false;
};
void logPreview(const config::appConfig& config, const previewFacts& facts, log::Logger& log);

}  // namespace larkpost::run
