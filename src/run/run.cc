// The mailing run: lists the source folder, sends the matching files in one
// mail and only after the server accepted it deletes, renames or moves them.
#include "run/run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/quoted.h"
#include "run/joined_path.h"
#include "run/open_files.h"
#include "run/post_process.h"
#include "run/run_lock.h"
#include "run/sent_entry.h"
#include "run/source_file.h"
#include "run/source_listing.h"

namespace larkpost::run {
namespace {

// The matched names whose file (the target, for a link) was modified at
// least `min_age` seconds before `started`; the others are logged and left
// for a later run. A name that cannot be examined stays, for the open to
// report.
std::vector<std::string> passOverYoungFiles(int folder_fd, std::vector<std::string> names,
                                            uint32_t min_age, base::TimePoint started,
                                            log::Logger& log) {
  using namespace std::chrono;
  std::vector<std::string> old_enough;
  old_enough.reserve(names.size());
  for (std::string& name : names) {
    struct stat st;
    if (::fstatat(folder_fd, name.c_str(), &st, 0) == 0) {
      const auto modified = base::TimePoint(duration_cast<base::TimePoint::duration>(
          seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
      if (started - modified < seconds(min_age)) {
        (void)log.Debugf(
            "main.app.run: Source file {} is younger than min_age_seconds; left for a later run",
            base::quoted(name));
        continue;
      }
    }
    old_enough.push_back(std::move(name));
  }
  return old_enough;
}

// All matched files are open at once while the mail is sent. False, after
// logging, when the open-file limit leaves no room for that many.
bool roomToOpen(size_t count, log::Logger& log) {
  std::optional<openFileRoom> room = currentOpenFileRoom();
  if (!room || count <= room->free) return true;
  (void)log.Errorf(
      "Too many matching files: {} match, but at most {} files can be open at once "
      "(open-file limit {}); raise the open-file limit or narrow files.source_regex",
      count, room->free, room->limit);
  return false;
}

// Opens every matched name of the source folder, in order. The first failure
// is logged and ends the opening: the files opened so far close with the
// vector.
std::optional<std::vector<sourceFile>> openSourceFiles(int folder_fd, const std::string& folder,
                                                       std::span<const std::string> names,
                                                       log::Logger& log) {
  std::vector<sourceFile> files;
  files.reserve(names.size());
  for (const std::string& name : names) {
    base::Result<sourceFile> file = sourceFile::Open(folder_fd, name, joinedPath(folder, name));
    if (!file.ok()) {
      (void)log.Errorf("Could not open source file {}: {}", base::quoted(name),
                       file.error().message());
      return std::nullopt;
    }
    files.push_back(std::move(file).value());
  }
  return files;
}

base::Status sendWithFiles(smtp::Client& client, const smtp::Mail& mail,
                           std::vector<sourceFile>& files) {
  std::vector<base::NamedReader*> readers;
  readers.reserve(files.size());
  for (sourceFile& file : files) readers.push_back(&file);
  return client.SendMail(mail, readers);
}

void closeSourceFiles(std::vector<sourceFile>& files) {
  // Nothing was written through these descriptors, so a failed close loses
  // nothing.
  for (sourceFile& file : files) (void)file.Close();
}

}  // namespace

bool MailFiles(config::appConfig& config, smtp::Client& client, log::Logger& log,
               const base::Clock& clock) {
  const config::FilesConfig& files = config.Files;
  (void)log.Debugf("main.app.run: Searching for source files in folder {}",
                    base::quoted(files.Source));
  std::optional<base::TimePoint> started;
  if (files.MinAgeSeconds > 0) started = clock();

  // Everything below happens relative to this one descriptor, so the files
  // listed are the files sent and handled, whatever the path's links do.
  base::Result<base::UniqueFd> folder = openSourceFolder(files.Source);
  if (!folder.ok()) {
    (void)log.Errorf("Could not read source directory: {}", folder.error().message());
    return false;
  }
  const int folder_fd = folder->get();
  if (base::Status locked = lockSourceFolder(folder_fd); !locked.ok()) {
    (void)log.Errorf("Could not lock source directory {}: {}", base::quoted(files.Source),
                      locked.message());
    return false;
  }
  base::Result<std::vector<folderEntry>> entries = listFolder(folder_fd, files.Source);
  if (!entries.ok()) {
    (void)log.Errorf("Could not read source directory: {}", entries.error().message());
    return false;
  }
  base::Result<const re2::RE2*> filter = config.getFilesSourceRegex();
  if (!filter.ok()) {
    // Loading compiled it already; only a state built some other way gets here.
    (void)log.Errorf("Could not parse source filter regex: {}", filter.error().message());
    return false;
  }
  std::vector<std::string> matched = matchSourceFiles(*entries, **filter, log);
  if (started) {
    matched = passOverYoungFiles(folder_fd, std::move(matched), files.MinAgeSeconds, *started, log);
  }
  if (!roomToOpen(matched.size(), log)) return false;

  std::optional<std::vector<sourceFile>> open_files =
      openSourceFiles(folder_fd, files.Source, matched, log);
  if (!open_files) return false;
  if (open_files->empty() && !config.SendWithoutFiles) return true;

  base::Status sent = sendWithFiles(client, config.Mail, *open_files);
  if (!sent.ok()) {
    (void)log.Errorf("Failed to send mail: {}", sent.message());
    closeSourceFiles(*open_files);
    return false;
  }
  // Taken while the files are still open: whether each went out whole, and
  // what its entry was, to tell later whether it is still the file sent.
  std::vector<sentEntry> sent_entries;
  sent_entries.reserve(matched.size());
  for (size_t i = 0; i < matched.size(); ++i) {
    sent_entries.push_back(describeSentEntry(matched[i], (*open_files)[i]));
  }
  closeSourceFiles(*open_files);

  // One reading of the clock, after the send, dates every file of the pass.
  return postProcessFiles(files, folder_fd, sent_entries, base::ToLocal(clock()), log);
}

}  // namespace larkpost::run
