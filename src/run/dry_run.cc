// The dry run: the run's listing and matching, and the plan for each file
// in words, with nothing sent, locked or changed.
#include "run/dry_run.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/quoted.h"
#include "base/text.h"
#include "run/attachments.h"
#include "run/exit_status.h"
#include "run/joined_path.h"
#include "run/placeholders.h"
#include "run/post_process.h"
#include "run/source_file.h"
#include "run/source_listing.h"
#include "smime/protection.h"
#include "zip/deflater.h"

namespace larkpost::run {
namespace {

// What the handling after the server's acceptance would do with `name`, in
// the precedence the handling applies: delete, rename (and move), move.
std::string afterwards(const config::FilesConfig& files, const placeholderTable& dates,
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

}  // namespace

int PlanRun(config::appConfig& config, log::Logger& log, const base::Clock& clock) {
  const config::FilesConfig& files = config.Files;
  (void)log.Debugf("main.app.run: Searching for source files in folder {}",
                   base::quoted(files.Source));
  // One reading of the clock: the age check and the dates of the targets,
  // as if the files were handled now.
  const base::TimePoint now = clock();
  base::Result<base::UniqueFd> folder = openSourceFolder(files.Source);
  if (!folder.ok()) {
    (void)log.Errorf("Could not read source directory: {}", folder.error().message());
    return kExitFailed;
  }
  std::optional<std::vector<std::string>> matched = listMatching(folder->get(), config, log);
  if (!matched) return kExitFailed;

  const placeholderTable dates = dateTable(base::ToLocal(now));
  const config::Compression compression = files.compression();
  if (compression == config::Compression::kZipPerMessage) {
    (void)log.Infof(
        "Would send each message's files in one archive: {}, or {} and so on when they need "
        "several messages",
        base::quoted(archiveName(files.ArchiveName, dates, 1, 1)),
        base::quoted(archiveName(files.ArchiveName, dates, 1, 2)));
  }
  size_t count = 0;
  uint64_t total = 0;
  uint64_t compressed = 0;  // what the files add to their messages' attachments
  for (const std::string& name : *matched) {
    base::Result<sourceFile> file =
        sourceFile::Open(folder->get(), name, joinedPath(files.Source, name));
    if (!file.ok()) {
      (void)log.Warningf("Would leave source file {}: {}", base::quoted(name),
                         file.error().message());
      continue;
    }
    const uint64_t size = file->Size();
    // Judged as the run judges it: on the file as opened.
    if (files.MinAgeSeconds > 0 && tooYoung(file->opened().st_mtim, files.MinAgeSeconds, now)) {
      (void)log.Debugf(
          "main.app.run: Source file {} is younger than min_age_seconds; left for a later run",
          base::quoted(name));
      continue;
    }
    // Compressed sizes are known only by compressing: the run does it before
    // connecting, and so does this.
    std::string compressed_words;
    if (compression != config::Compression::kNone) {
      base::Result<zip::Measure> measure = zip::MeasureEntry(*file);
      if (!measure.ok()) {
        (void)log.Warningf("Would leave source file {}: {}", base::quoted(name),
                           measure.error().message());
        continue;
      }
      uint64_t bytes = 0;
      const zip::Entry entry{name, file->opened().st_mtim.tv_sec, file->opened().st_mode,
                             *measure};
      compressed_words = dryRunWords(files, entry, bytes);
      compressed += bytes;
    }
    // Only read from: a failed close loses nothing.
    (void)file->Close();
    (void)log.Infof("Would send {} ({} bytes){}, then {}", base::quoted(name),
                    base::WithThousands(size), compressed_words, afterwards(files, dates, name));
    ++count;
    total += size;
  }
  if (compression == config::Compression::kZipPerMessage && count > 0) {
    compressed = zip::ArchiveSizeFor(compressed, count);
  }
  if (compression == config::Compression::kNone) {
    (void)log.Infof("Would send {} {}, {} bytes in all", count, count == 1 ? "file" : "files",
                    base::WithThousands(total));
  } else {
    (void)log.Infof("Would send {} {}, {} bytes in all, {} bytes compressed", count,
                    count == 1 ? "file" : "files", base::WithThousands(total),
                    base::WithThousands(compressed));
  }
  if (matched->empty() && config.SendWithoutFiles) {
    (void)log.Infof("Would send one message without attachments");
  }
  if (config.Mail.SMIME) {
    (void)log.Infof("The messages would be {}", smime::DescribeProtection(*config.Mail.SMIME));
  }
  return kExitCompleted;
}

}  // namespace larkpost::run
