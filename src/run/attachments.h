// Attachments under files.compress: each file as it is, each in its own ZIP
// archive, or all of a message's files in one; what each costs in a message,
// known before connecting; and the readers a message attaches.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "log/logger.h"
#include "run/mailing.h"
#include "run/message_plan.h"
#include "run/placeholders.h"
#include "run/source_file.h"
#include "smtp/client.h"
#include "zip/archive_reader.h"
#include "zip/zip_format.h"

namespace larkpost::run {

/// What measureForArchive found.
enum class measured {
  kDone,     // the measure is there, or the run does not compress
  kChanged,  // the file changed size while it was read: left for a later run
  kFailed,   // the file could not be read
};

/// For a run that compresses, reads the open `file` (the file `name` of the
/// folder) to its end once, to learn what its archive entry holds
/// (zip::MeasureEntry), into `measure`. A read failure is logged at error
/// level, "Could not read source file %q: cause"; a file that gave another
/// number of bytes than its size is logged at debug level and left for a
/// later run. Reads nothing when `files` does not compress.
measured measureForArchive(const config::FilesConfig& files, const std::string& name,
                           sourceFile& file, zip::Measure& measure, log::Logger& log);

/// The entry of `c` in an archive: its name, time, mode and `measure`
/// (candidateList::packedOf).
zip::Entry entryOf(const candidate& c, const zip::Measure& measure);

/// The name of the archive of message `k` of `n` under "zip_per_message":
/// files.archive_name (or config::kDefaultArchiveName) with `dates` and
/// "{part}" and "{parts}" for k and n filled in. When n > 1 and the name
/// has no "{part}", "_{part}of{parts}" goes before its ending ".zip".
std::string archiveName(std::string_view configured, const placeholderTable& dates, size_t k,
                        size_t n);

/// What the file `c` adds to a message: its attachment, or in "zip" its
/// archive's attachment, or in "zip_per_message" its span in the message's
/// archive (zip::EntrySpan). `measure` is what c's reading found
/// (candidateList::packedOf).
uint64_t attachmentCost(const config::FilesConfig& files, smtp::Client& client, const candidate& c,
                        const zip::Measure& measure);

/// The size of message k of n with files of these costs: `frame` plus the
/// costs, or in "zip_per_message" `frame` plus one archive's attachment.
messageSize messageSizeFor(const config::FilesConfig& files, smtp::Client& client, frameSize frame);

/// For -dry-run: what a compressed file adds to its message, in words to
/// follow "Would send %q (<size> bytes)": " as \"a.csv.zip\" (<size>
/// bytes)", " as it is: compressed, it would not be a tenth smaller", or in
/// "zip_per_message" ", <size> compressed" or ", stored: ...". `bytes` gets
/// what the file adds to its message's attachments (its archive, itself, or
/// its span of the message's archive).
std::string dryRunWords(const config::FilesConfig& files, const zip::Entry& entry, uint64_t& bytes);

/// The attachments of one message, over its open files. Holds the archives
/// it makes; neither copyable nor movable, since the readers point into it.
/// Must not outlive the files.
class messageAttachments {
 public:
  /// `files` are the message's files opened again, in order, each sharing
  /// the state of its candidate in `found`. Logs at debug level how each file
  /// goes, with its size and, when compressed, its compressed size.
  /// `archive` names a "zip_per_message" archive.
  messageAttachments(const config::FilesConfig& config, std::span<sourceFile> files,
                     const candidateList& found, std::string archive, log::Logger& log);
  messageAttachments(const messageAttachments&) = delete;
  messageAttachments& operator=(const messageAttachments&) = delete;

  /// What the message attaches, in order.
  std::span<base::NamedReader* const> readers() const { return readers_; }

 private:
  std::vector<zip::ArchiveReader> archives_;
  std::vector<base::NamedReader*> readers_;
};

}  // namespace larkpost::run
