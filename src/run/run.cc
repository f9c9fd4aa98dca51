// The mailing run: lists the source folder, sends the matching files in as
// many messages as the server's limits require, and only after the server
// accepted a message deletes, renames or moves the files it carried.
#include "run/run.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/quoted.h"
#include "base/text.h"
#include "run/accepted_record.h"
#include "run/attachments.h"
#include "run/exit_status.h"
#include "run/joined_path.h"
#include "run/mailing.h"
#include "run/message_plan.h"
#include "run/open_files.h"
#include "run/post_process.h"
#include "run/run_lock.h"
#include "run/sent_entry.h"
#include "run/source_file.h"
#include "run/source_listing.h"

namespace larkpost::run {
namespace {

// Opens each matched name once and closes it again. A file that cannot be
// opened is logged and left where it is (false then); with a minimum age, a
// file the opened descriptor shows to be younger is passed over. Names in
// `skip` are not looked at.
bool findCandidates(int folder_fd, const config::FilesConfig& files,
                    std::vector<std::string> names, const std::set<std::string>& skip,
                    std::optional<base::TimePoint> started, std::vector<candidate>& found,
                    log::Logger& log) {
  bool all = true;
  found.reserve(names.size());
  for (std::string& name : names) {
    if (skip.contains(name)) continue;
    base::Result<sourceFile> file =
        sourceFile::Open(folder_fd, name, joinedPath(files.Source, name));
    if (!file.ok()) {
      (void)log.Errorf("Could not open source file {}: {}", base::quoted(name),
                       file.error().message());
      all = false;
      continue;
    }
    // Judged on what was opened, not on a look by name that an exporter
    // could have replaced in between.
    if (started && tooYoung(file->opened().st_mtim, files.MinAgeSeconds, *started)) {
      (void)log.Debugf(
          "main.app.run: Source file {} is younger than min_age_seconds; left for a later run",
          base::quoted(name));
      continue;
    }
    zip::Measure packed;
    const measured m = measureForArchive(files, name, *file, packed, log);
    // Nothing was written through the descriptor, so a failed close loses
    // nothing.
    (void)file->Close();
    if (m != measured::kDone) {
      if (m == measured::kFailed) all = false;
      continue;
    }
    found.emplace_back(std::move(name), file->opened()).packed = packed;
  }
  return all;
}

// The files a run's record says the server already accepted: those still in
// the folder as they were sent are not mailed again, only handled again;
// the others (handled, gone, or a new version) are dropped from the record.
// Returns false when a handling still fails; `skip` gets the names left out
// of this run's mail.
bool handleRecorded(acceptedRecord& record, int folder_fd, const config::FilesConfig& files,
                    const base::Clock& clock, std::set<std::string>& skip, log::Logger& log) {
  base::Result<std::vector<acceptedFile>> recorded = record.Read();
  if (!recorded.ok()) {
    (void)log.Warningf("Could not read the record of accepted files {}: {}",
                       base::quoted(record.path()), recorded.error().message());
    return true;
  }
  std::vector<sentEntry> again;
  for (const acceptedFile& file : *recorded) {
    struct stat now;
    if (::fstatat(folder_fd, file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFileState(now, file.seen)) {
      continue;
    }
    (void)log.Debugf("main.app.run: Source file {} was accepted before (Message-ID {}); "
                     "handling it again",
                     base::quoted(file.name), file.message_id);
    skip.insert(file.name);
    again.push_back({file.name, true, file.seen});
  }
  bool done = true;
  if (!again.empty()) done = postProcessFiles(files, folder_fd, again, base::ToLocal(clock()), log);
  // What is still there as it was sent stays recorded; the rest goes.
  if (base::Status st = record.Refresh(folder_fd); !st.ok()) {
    (void)log.Warningf("Could not rewrite the record of accepted files {}: {}",
                       base::quoted(record.path()), st.message());
  }
  return done;
}

// The smaller of the server's SIZE and mail.max_message_size (0: none), and
// where it comes from, for the error of a file too large for it.
struct sizeLimit {
  uint64_t bytes = 0;
  std::string source;

  // What a message may take of it. Servers count the trace fields they add
  // (Received:, Return-Path:) against their limit; a message that filled
  // it to the byte would be refused after the upload, and, the folder being
  // the same, again on every later run. A few hundred bytes per hop, so a
  // sixty-fourth of the limit, at most 4 KiB, stays free for them.
  uint64_t forMessages() const { return bytes - std::min<uint64_t>(bytes / 64, 4096); }
};

sizeLimit limitOf(uint64_t server, uint64_t own) {
  if (server > 0 && (own == 0 || server <= own)) {
    return {server, fmt::format("the server accepts at most {} (SIZE)", base::WithThousands(server))};
  }
  if (own > 0) {
    return {own, fmt::format("mail.max_message_size is {}", base::WithThousands(own))};
  }
  return {};
}

// How many files one message may hold: what the open-file limit leaves.
size_t fileRoom() {
  std::optional<openFileRoom> room = currentOpenFileRoom();
  if (!room) return 0;
  return static_cast<size_t>(std::max<uint64_t>(room->free, 1));
}

// Splits `found` into messages for the connection's limit, and logs each
// file that no message can carry.
messagePlan planFor(const config::appConfig& config, smtp::Client& client,
                    const smtp::Connection& conn, std::span<const candidate> found,
                    log::Logger& log) {
  const sizeLimit limit = limitOf(conn.SizeLimit(), config.MaxMessageSize);
  std::vector<uint64_t> sizes;
  sizes.reserve(found.size());
  for (const candidate& c : found) {
    sizes.push_back(attachmentCost(config.Files, client, c));
  }
  const frameSize frame = [&](size_t k, size_t n) {
    return client.FrameSize(mailFor(config.Mail, k, n), true);
  };
  // A signed or encrypted message is measured as it is sent: the
  // composition (frame, attachments or one archive) wrapped as sent.
  const messageSize composed = messageSizeFor(config.Files, client, frame);
  const messageSize sent = [&](size_t k, size_t n, uint64_t files, size_t count) {
    return client.SentSize(mailFor(config.Mail, k, n), composed(k, n, files, count));
  };
  messagePlan plan = planMessagesSized(sizes, {limit.forMessages(), fileRoom()}, sent);
  for (const messagePlan::tooLarge& file : plan.too_large) {
    (void)log.Errorf("Could not send source file {}: a message with it alone would be {} bytes, but {}",
                     base::quoted(found[file.file].name), base::WithThousands(file.size),
                     limit.source);
  }
  return plan;
}

}  // namespace

int MailFiles(config::appConfig& config, smtp::Client& client, log::Logger& log,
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
    return kExitFailed;
  }
  const int folder_fd = folder->get();
  if (base::Status locked = lockSourceFolder(folder_fd); !locked.ok()) {
    (void)log.Errorf("Could not lock source directory {}: {}", base::quoted(files.Source),
                     locked.message());
    return exitStatusOf(locked);
  }
  std::optional<std::vector<std::string>> listed = listMatching(folder_fd, config, log);
  if (!listed) return kExitFailed;
  std::vector<std::string> matched = std::move(*listed);

  // A job that handles its files remembers what the server accepted, so
  // that a handling that failed, or a run killed after the 250, never has
  // the same files mailed again.
  std::optional<acceptedRecord> record;
  std::set<std::string> recorded;
  bool complete = true;
  if (ruleOf(files) != fileRule::kLeave) {
    const std::string state_dir = stateDirectory(files.StateDirectory, ::getenv);
    struct stat folder_st {};
    base::Result<acceptedRecord> opened =
        ::fstat(folder_fd, &folder_st) == 0 ? acceptedRecord::Open(state_dir, folder_st)
                                            : base::Result<acceptedRecord>(base::ErrnoError("", errno));
    if (!opened.ok()) {
      (void)log.Errorf(
          "Could not use the state directory {} for the record of accepted files: {} (set "
          "files.state_directory to a folder this user may write)",
          base::quoted(state_dir), opened.error().message());
      return kExitFailed;
    }
    record.emplace(std::move(*opened));
    complete = handleRecorded(*record, folder_fd, files, clock, recorded, log);
  }

  // A daily message that says "nothing today" goes only when nothing
  // matched; files that matched but cannot go are errors, not nothing.
  const bool without_files = matched.empty() && config.SendWithoutFiles;
  std::vector<candidate> found;
  complete = findCandidates(folder_fd, files, std::move(matched), recorded, started, found, log) &&
             complete;
  if (found.empty() && !without_files) return complete ? kExitCompleted : kExitFailed;

  base::Result<std::unique_ptr<smtp::Connection>> conn = client.Connect();
  if (!conn.ok()) {
    (void)log.Errorf("Failed to send mail: {}", conn.error().message());
    return exitStatusOf(conn.error());
  }
  mailing run(config, **conn, folder_fd, record ? &*record : nullptr, log, clock);
  if (without_files) {
    (void)run.sendMessage(1, 1, {}, client.FrameSize(config.Mail, false));
  } else {
    const messagePlan plan = planFor(config, client, **conn, found, log);
    if (!plan.too_large.empty()) complete = false;
    const size_t n = plan.messages.size();
    std::vector<const candidate*> planned;
    for (size_t k = 0; k < n; ++k) {
      planned.clear();
      for (size_t i : plan.messages[k]) planned.push_back(&found[i]);
      if (!run.sendMessage(k + 1, n, planned, plan.sizes[k])) break;
    }
  }
  // The closing step logs its own failure; the send's failure, which ended
  // the run, comes last as the run's verdict.
  base::Status closed = (*conn)->Close();
  if (!run.failure().empty()) {
    (void)log.Errorf("{}", run.failure());
    return run.failureStatus();
  }
  if (!closed.ok()) {
    (void)log.Errorf("Failed to send mail: {}", closed.message());
    return exitStatusOf(closed);
  }
  return complete && !run.incomplete() ? kExitCompleted : kExitFailed;
}

}  // namespace larkpost::run
