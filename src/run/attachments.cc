// How a message's files become its attachments under files.compress.
#include "run/attachments.h"

#include <fmt/format.h>

#include <utility>

#include "base/quoted.h"
#include "base/text.h"
#include "zip/deflater.h"

namespace larkpost::run {
namespace {

// Its length is what archiveName counts back from the end of a name, and it is also the ending
// added to each file's own archive under "zip".
constexpr std::string_view kZipExtension = ".zip";

}  // namespace

// Under "none" this returns kDone without reading the file or touching `measure`. Otherwise
// zip::MeasureEntry reads the file to its end once.
measured measureForArchive(const config::FilesConfig& files, const std::string& name,
                           sourceFile& file, zip::Measure& measure, log::Logger& log) {
  if (files.compression() == config::Compression::kNone) return measured::kDone;
  base::Result<zip::Measure> read = zip::MeasureEntry(file);
  if (!read.ok()) {
    (void)log.Errorf("Could not read source file {}: {}", base::quoted(name),
                     read.error().message());
    return measured::kFailed;
  }
  // The read is checked against the size the open file reports. For example, a file opened at
  // 1,000 bytes that grew to 1,200 while it was read gives kChanged, so the file is left for a
  // later run.
  if (read->size != file.Size()) {
    // Its archive would hold a version of it that never was whole; the
    // next run finds it finished.
    (void)log.Debugf(
        "main.app.run: Source file {} changed size while it was read; left for a later run",
        base::quoted(name));
    return measured::kChanged;
  }
  // `measure` is written only on success; after kFailed or kChanged the caller's value is left as
  // it was.
  measure = *read;
  return measured::kDone;
}

zip::Entry entryOf(const candidate& c, const zip::Measure& measure) {
  // Only the whole seconds of the modification time go into the entry; the nanoseconds are
  // dropped.
  return zip::Entry{c.name, static_cast<int64_t>(c.state.st_mtim.tv_sec),
                    static_cast<uint32_t>(c.state.st_mode), measure};
}

std::string archiveName(std::string_view configured, const placeholderTable& dates, size_t k,
                        size_t n) {
  std::string name(configured.empty() ? config::kDefaultArchiveName : configured);
  // Parts of one run must not share a name; the load made sure the name
  // ends in ".zip".
  if (n > 1 && name.find("{part}") == std::string::npos) {
    // The suffix goes in front of the last four characters, whatever their case. For example,
    // "files_20240203_140509.zip" with k=2 and n=12 becomes
    // "files_20240203_140509_{part}of{parts}.zip", and then "files_20240203_140509_2of12.zip".
    name.insert(name.size() - kZipExtension.size(), "_{part}of{parts}");
  }
  // The table is copied, so the caller's date table keeps only the dates. "{part}" and "{parts}"
  // are filled in even when n is 1, if the name carries them.
  placeholderTable table = dates;
  table.push_back({"{part}", std::to_string(k)});
  table.push_back({"{parts}", std::to_string(n)});
  return replacePlaceholders(name, table);
}

uint64_t attachmentCost(const config::FilesConfig& files, smtp::Client& client,
                        const candidate& c, const zip::Measure& measure) {
  // Under "none", and for a "zip" file that would not shrink, the switch breaks to the plain
  // attachment of the file's own size. Under "zip_per_message" the raw span is returned without
  // attachment encoding, because messageSizeFor encodes the whole archive once.
  switch (files.compression()) {
    case config::Compression::kNone:
      break;
    case config::Compression::kZip: {
      // A file that would not shrink goes as it is.
      if (measure.method == zip::Method::kStored) break;
      const zip::Entry entry = entryOf(c, measure);
      return client.AttachmentSize(c.name + std::string(kZipExtension),
                                   zip::ArchiveSize(std::span(&entry, 1)));
    }
    case config::Compression::kZipPerMessage:
      return zip::EntrySpan(entryOf(c, measure));
  }
  return client.AttachmentSize(c.name, c.size());
}

messageSize messageSizeFor(const config::FilesConfig& files, smtp::Client& client,
                           frameSize frame) {
  if (files.compression() != config::Compression::kZipPerMessage) {
    // Here the costs are already attachment sizes, so they are added to the frame, and the file
    // count is not used.
    return [frame = std::move(frame)](size_t k, size_t n, uint64_t costs, size_t) {
      return frame(k, n) + costs;
    };
  }
  // Only the name's length matters here, and every date placeholder has a
  // fixed width.
  return [&files, &client, frame = std::move(frame), dates = dateTable(base::LocalTime{})](
             size_t k, size_t n, uint64_t spans, size_t count) {
    // The name is rebuilt for each k and n because its length changes the attachment's size. For
    // example, going from 9 parts to 10 lengthens "_9of9" to "_10of10".
    return frame(k, n) + client.AttachmentSize(archiveName(files.ArchiveName, dates, k, n),
                                               zip::ArchiveSizeFor(spans, count));
  };
}

std::string dryRunWords(const config::FilesConfig& files, const zip::Entry& entry,
                        uint64_t& bytes) {
  constexpr std::string_view kNoShrink = "compressed, it would not be a tenth smaller";
  const bool stored = entry.data.method == zip::Method::kStored;
  if (files.compression() == config::Compression::kZipPerMessage) {
    // Under "zip_per_message", `bytes` is the entry's span in the shared archive, whether the
    // entry is stored or compressed.
    bytes = zip::EntrySpan(entry);
    if (stored) return fmt::format(", stored: {}", kNoShrink);
    return fmt::format(", {} compressed", base::WithThousands(entry.data.compressed));
  }
  if (stored) {
    bytes = entry.data.size;
    return fmt::format(" as it is: {}", kNoShrink);
  }
  // This is the size of the one-entry archive, not of its encoded attachment.
  bytes = zip::ArchiveSize(std::span(&entry, 1));
  return fmt::format(" as {} ({} bytes)", base::quoted(entry.name + std::string(kZipExtension)),
                     base::WithThousands(bytes));
}

messageAttachments::messageAttachments(const config::FilesConfig& config,
                                       std::span<sourceFile> files,
                                       const candidateList& found, std::string archive,
                                       log::Logger& log) {
  const config::Compression how = config.compression();
  // Under "zip", archives_ is reserved for every file before the loop. emplace_back then never
  // reallocates, so the pointers to archives_.back() kept in readers_ stay valid.
  readers_.reserve(files.size());
  if (how == config::Compression::kNone) {
    for (sourceFile& file : files) readers_.push_back(&file);
    return;
  }
  if (how == config::Compression::kZip) {
    archives_.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      // The reopened file is matched to its candidate, and the measure comes from the earlier
      // reading, so nothing is read again here.
      const candidate& c = found.of(files[i]);
      const zip::Measure& packed = found.packedOf(c);
      if (packed.method == zip::Method::kStored) {
        (void)log.Debugf(
            "main.app.run: Attaching source file {} as it is ({} bytes): compressed, it "
            "would not be a tenth smaller",
            base::quoted(c.name), c.size());
        readers_.push_back(&files[i]);
        continue;
      }
      // Each compressed file gets a one-member archive named after it, such as "a.csv.zip".
      std::vector<zip::ArchiveReader::Member> member = {{&files[i], entryOf(c, packed)}};
      archives_.emplace_back(c.name + std::string(kZipExtension), std::move(member));
      (void)log.Debugf("main.app.run: Attaching source file {} ({} bytes) as {} ({} bytes)",
                       base::quoted(c.name), c.size(), base::quoted(archives_.back().Name()),
                       archives_.back().Size());
      readers_.push_back(&archives_.back());
    }
    return;
  }
  std::vector<zip::ArchiveReader::Member> members;
  members.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const candidate& c = found.of(files[i]);
    const zip::Measure& packed = found.packedOf(c);
    // Under "zip_per_message", every file becomes a member, including those that would not shrink;
    // those are stored inside the archive.
    members.push_back({&files[i], entryOf(c, packed)});
    if (packed.method == zip::Method::kStored) {
      (void)log.Debugf(
          "main.app.run: Adding source file {} ({} bytes) to {}, stored: compressed, it would "
          "not be a tenth smaller",
          base::quoted(c.name), c.size(), base::quoted(archive));
    } else {
      (void)log.Debugf("main.app.run: Adding source file {} ({} bytes) to {}, {} bytes compressed",
                       base::quoted(c.name), c.size(), base::quoted(archive), packed.compressed);
    }
  }
  // With no files there is no archive, and readers_ stays empty.
  if (members.empty()) return;
  archives_.emplace_back(std::move(archive), std::move(members));
  (void)log.Debugf("main.app.run: Attaching {} ({} bytes)", base::quoted(archives_.back().Name()),
                   archives_.back().Size());
  // There is only one emplace_back here, so the pointer stays valid without a reserve.
  readers_.push_back(&archives_.back());
}

}  // namespace larkpost::run
