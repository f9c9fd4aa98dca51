// The dry run's words for the run's decisions.
#include "run/preview.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/quoted.h"
#include "base/text.h"
#include "run/attachments.h"
#include "run/joined_path.h"
#include "run/post_process.h"
#include "smime/protection.h"

namespace larkpost::run {
namespace {

// Only a count of exactly 1 is singular, so 0 reads "files".
std::string filesWord(size_t count) { return count == 1 ? "file" : "files"; }

}  // namespace

// Follows ruleOf's precedence. For a rename, the new name is built from the template. When a move
// is also set, that name is joined to the dated destination folder instead of staying in the
// source folder. kLeave breaks out to the final return.
std::string describeHandling(const config::FilesConfig& files, const placeholderTable& dates,
                             const std::string& name) {
  switch (ruleOf(files)) {
    case fileRule::kDelete:
      return "delete it";
    case fileRule::kRename: {
      const std::string new_name = renamedName(files.Rename, dates, name);
      if (!files.MoveSourceFiles) return fmt::format("rename it to {}", base::quoted(new_name));
      return fmt::format("move it to {}", base::quoted(joinedPath(
                                              destinationFolder(files.Destination, dates), new_name)));
    }
    case fileRule::kMove:
      return fmt::format("move it to {}",
                         base::quoted(joinedPath(destinationFolder(files.Destination, dates), name)));
    case fileRule::kLeave:
      break;
  }
  return "leave it in place";
}

// One line per planned message, then one line per file saying what would happen to it, and then
// the totals. The compressed total is summed only when compression is on.
void logPreview(const config::appConfig& config, const previewFacts& facts, log::Logger& log) {
  const config::FilesConfig& files = config.Files;
  const messagePlan& plan = *facts.plan;
  const bool compressing = files.compression() != config::Compression::kNone;
  const size_t n = plan.messages.size();
  size_t count = 0;
  uint64_t total = 0;
  uint64_t compressed = 0;  // what the files add to their messages' attachments
  for (size_t k = 0; k < n; ++k) {
    const std::vector<size_t>& message = plan.messages[k];
    std::string archive;
    // The archive name is numbered 1-based, k + 1 of n, matching the "message k + 1 of n" in the
    // line below.
    if (files.compression() == config::Compression::kZipPerMessage) {
      archive = fmt::format(" in the archive {}",
                            base::quoted(archiveName(files.ArchiveName, *facts.dates, k + 1, n)));
    }
    (void)log.Infof("Would send message {} of {}{}: {} {}, {} bytes", k + 1, n, archive,
                    message.size(), filesWord(message.size()), base::WithThousands(plan.sizes[k]));
    // Sums what dryRunWords reports through `bytes` for each of the message's files.
    uint64_t spans = 0;
    for (size_t i : message) {
      const candidate& c = (*facts.found)[i];
      std::string words;
      if (compressing) {
        uint64_t bytes = 0;
        words = dryRunWords(files, entryOf(c, facts.found->packedOf(c)), bytes);
        spans += bytes;
      }
      (void)log.Infof("Would send {} ({} bytes){}, then {}", base::quoted(c.name),
                      base::WithThousands(c.size()), words,
                      describeHandling(files, *facts.dates, c.name));
      ++count;
      total += c.size();
    }
    // One archive holds all of the message's files.
    if (files.compression() == config::Compression::kZipPerMessage && !message.empty()) {
      // Turns the summed entry sizes and the file count into one archive size, which replaces the
      // per-file sum. An empty message is skipped, so it adds nothing.
      spans = zip::ArchiveSizeFor(spans, message.size());
    }
    compressed += spans;
  }
  // The message without attachments is not counted among the n planned messages.
  if (facts.without_files) {
    (void)log.Infof("Would send one message without attachments");
  }
  if (compressing) {
    (void)log.Infof("Would send {} {}, {} bytes in all, {} bytes compressed", count,
                    filesWord(count), base::WithThousands(total), base::WithThousands(compressed));
  } else {
    (void)log.Infof("Would send {} {}, {} bytes in all", count, filesWord(count),
                    base::WithThousands(total));
  }
  if (config.Mail.SMIME) {
    (void)log.Infof("The messages would be {}", smime::DescribeProtection(*config.Mail.SMIME));
  }
  // Said only when something would be sent. The wording depends on whether mail.max_message_size
  // is set above zero.
  if (!facts.server_known && (n > 0 || facts.without_files)) {
    if (config.MaxMessageSize > 0) {
      (void)log.Infof("The server's size limit (SIZE) is known only once connected: the split "
                      "above follows mail.max_message_size alone; -check -dry-run logs in and "
                      "plans under both");
    } else {
      (void)log.Infof("The server's size limit (SIZE) is known only once connected: the plan "
                      "above assumes none; -check -dry-run logs in and plans under it");
    }
  }
}

}  // namespace larkpost::run
