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
#include "base/stop_signal.h"
#include "base/text.h"
#include "run/accepted_record.h"
#include "run/attachments.h"
#include "run/exit_status.h"
#include "run/joined_path.h"
#include "run/mailing.h"
#include "run/message_plan.h"
#include "run/message_sizes.h"
#include "run/open_files.h"
#include "run/placeholders.h"
#include "run/post_process.h"
#include "run/preview.h"
#include "run/recovery.h"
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
                    std::optional<base::TimePoint> started, candidateList& found,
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
    found.add(name, file->opened(), packed);
  }
  return all;
}

// Splits `found` into messages under `limit` and the open-file room. Each
// file's cost is measured once, and each shape of message once (measure).
messagePlan planFor(const config::appConfig& config, smtp::Client& client,
                    const candidateList& found, const sizeLimit& limit,
                    messageMeasure& measure) {
  std::vector<uint64_t> costs;
  costs.reserve(found.size());
  for (const candidate& c : found.all()) {
    costs.push_back(attachmentCost(config.Files, client, c, found.packedOf(c)));
  }
  return planMessagesSized(costs, {limit.forMessages(), fileRoom()}, measure.asFunction());
}

// Logs each file of `plan` that no message can carry; false when there is
// one.
bool reportTooLarge(const messagePlan& plan, const candidateList& found,
                    const sizeLimit& limit, log::Logger& log) {
  for (const messagePlan::tooLarge& file : plan.too_large) {
    (void)log.Errorf("Could not send source file {}: a message with it alone would be {} bytes; {}",
                     base::quoted(found[file.file].name), base::WithThousands(file.size),
                     limit.refusal());
  }
  return plan.too_large.empty();
}

// The record of a job that handles its files, in the state directory; a
// dry run creates nothing.
base::Result<acceptedRecord> openRecord(const config::FilesConfig& files, int folder_fd,
                                        bool dry) {
  const std::string state_dir = stateDirectory(files.StateDirectory, ::getenv);
  struct stat folder_st {};
  if (::fstat(folder_fd, &folder_st) != 0) {
    return base::ErrnoError(
        fmt::format("Could not use the state directory {} for the record of accepted files",
                    base::quoted(state_dir)),
        errno);
  }
  return dry ? acceptedRecord::OpenToRead(state_dir, folder_st)
             : acceptedRecord::Open(state_dir, folder_st);
}

// The end of a run that a stop signal cut short: what is left goes with
// the next run.
int stoppedRun(log::Logger& log) {
  (void)log.Infof("Stopped by {}; what is left goes with the next run",
                  base::SignalName(base::StopSignal()));
  return kExitTempFail;
}

// The exit status of a run that ended by itself, once its messages were
// sent: a file left with an error, or a sent file that could not be handled
// (or changed after it was sent), needs a person; a message abandoned
// because a file was still being written (`abandoned`) is sent by a later
// run.
int verdict(bool complete, const handlingTally& tally, bool abandoned) {
  if (!complete || tally.failed > 0 || tally.changed > 0) return kExitFailed;
  if (abandoned || tally.stopped > 0) return kExitTempFail;
  return kExitCompleted;
}

}  // namespace

int MailFiles(config::appConfig& config, smtp::Client& client, log::Logger& log,
              const base::Clock& clock, const runOptions& options) {
  const config::FilesConfig& files = config.Files;
  const bool dry = options.dry_run;
  (void)log.Debugf("main.app.run: Searching for source files in folder {}",
                   base::quoted(files.Source));
  // A dry run reads the clock once: the age check, and the dates of the
  // targets as if the files were handled now.
  std::optional<base::TimePoint> started;
  if (files.MinAgeSeconds > 0 || dry) started = clock();

  // Everything below happens relative to this one descriptor, so the files
  // listed are the files sent and handled, whatever the path's links do.
  base::Result<base::UniqueFd> folder = openSourceFolder(files.Source);
  if (!folder.ok()) {
    (void)log.Errorf("Could not read source directory: {}", folder.error().message());
    return kExitFailed;
  }
  const int folder_fd = folder->get();
  // A dry run locks too: the lock changes nothing on disk, and a run
  // started now would meet the same lock.
  if (base::Status locked = lockSourceFolder(folder_fd); !locked.ok()) {
    (void)log.Errorf("Could not lock source directory {}: {}", base::quoted(files.Source),
                     locked.message());
    return exitStatusOf(locked);
  }

  // A job that handles its files remembers what the server accepted, so
  // that a handling that failed, or a run killed after the 250, never has
  // the same files mailed again. Whoever may write that record decides
  // which files are deleted unsent: it is checked before anything else.
  std::optional<acceptedRecord> record;
  if (ruleOf(files) != fileRule::kLeave) {
    base::Result<acceptedRecord> opened = openRecord(files, folder_fd, dry);
    if (!opened.ok()) {
      (void)log.Errorf("{}", opened.error().message());
      return kExitFailed;
    }
    record.emplace(std::move(*opened));
  }
  acceptedRecord* record_ptr = record ? &*record : nullptr;
  base::Result<const re2::RE2*> filter = config.getFilesSourceRegex();
  fileHandler handler(files, folder_fd, record_ptr, filter.ok() ? *filter : nullptr, log);

  // What an earlier run left half done is finished first, under the lock.
  std::optional<placeholderTable> dates;
  if (dry) dates = dateTable(base::ToLocal(*started));
  handlingPreview preview;
  if (dry) {
    preview = [&](const std::string& name) { return describeHandling(files, *dates, name); };
  }
  recovered earlier = recoverFolder(folder_fd, record_ptr, handler, clock, log, preview);
  handlingTally tally = earlier.tally;
  if (tally.stopped > 0) return stoppedRun(log);

  std::optional<std::vector<std::string>> listed = listMatching(folder_fd, config, log);
  if (!listed) return kExitFailed;
  std::vector<std::string> matched = std::move(*listed);

  // A daily message that says "nothing today" goes only when nothing
  // matched; files that matched but cannot go are errors, not nothing.
  const bool without_files = matched.empty() && config.SendWithoutFiles;
  candidateList found(files.compression() != config::Compression::kNone);
  bool complete = findCandidates(folder_fd, files, std::move(matched), earlier.accepted,
                                 files.MinAgeSeconds > 0 ? started : std::nullopt, found, log);
  if (base::StopSignal() != 0) return stoppedRun(log);

  // The split under mail.max_message_size needs nothing from the server: it
  // is made before connecting, so a logged-in session never waits on it.
  messageMeasure measure(config, client);
  sizeLimit limit = limitOf(0, config.MaxMessageSize);
  messagePlan plan = planFor(config, client, found, limit, measure);
  previewFacts facts{&found, &plan, dates ? &*dates : nullptr, without_files, false};
  if (dry && !options.connect) {
    complete = reportTooLarge(plan, found, limit, log) && complete;
    logPreview(config, facts, log);
    return verdict(complete, tally, false);
  }
  if (found.empty() && !without_files) return verdict(complete, tally, false);

  base::Result<std::unique_ptr<smtp::Connection>> conn = client.Connect();
  if (!conn.ok()) {
    if (conn.error().stopped() || base::StopSignal() != 0) {
      (void)log.Debugf("main.app.run: {}", conn.error().message());
      return stoppedRun(log);
    }
    (void)log.Errorf("{}: {}", dry ? "Check failed" : "Failed to send mail",
                     conn.error().message());
    return exitStatusOf(conn.error());
  }
  std::unique_ptr<smtp::Connection> connection = std::move(*conn);
  // The server's SIZE, when it is below mail.max_message_size, only
  // narrows the split.
  if (sizeLimit server = limitOf(connection->SizeLimit(), config.MaxMessageSize);
      server.bytes != limit.bytes) {
    limit = std::move(server);
    // The first plan goes before the second is made: both hold every file.
    plan = messagePlan{};
    plan = planFor(config, client, found, limit, measure);
  }
  complete = reportTooLarge(plan, found, limit, log) && complete;
  if (dry) {
    if (options.connected) options.connected(*connection);
    facts.server_known = true;
    logPreview(config, facts, log);
    if (base::Status closed = connection->Close(); !closed.ok()) {
      (void)log.Errorf("Check failed: {}", closed.message());
      return exitStatusOf(closed);
    }
    return verdict(complete, tally, false);
  }

  mailing run(config, *connection, folder_fd, record_ptr, handler, log, clock);
  bool stopped = false;
  std::string reconnect_failure;
  int reconnect_status = kExitCompleted;
  if (without_files) {
    stopped = run.sendMessage(1, 1, found, {}, measure.withoutFiles()) == messageOutcome::kStopped;
  } else {
    const size_t n = plan.messages.size();
    for (size_t k = 0; k < n; ++k) {
      const messageOutcome outcome =
          run.sendMessage(k + 1, n, found, plan.messages[k], plan.sizes[k]);
      if (outcome == messageOutcome::kStopped) stopped = true;
      if (outcome == messageOutcome::kStopped || outcome == messageOutcome::kFailed) break;
      if (outcome != messageOutcome::kChanged || k + 1 == n) continue;
      // The abandoned message took its connection with it; the messages
      // after it go over a new one.
      (void)connection->Close();
      base::Result<std::unique_ptr<smtp::Connection>> again = client.Connect();
      if (!again.ok()) {
        stopped = again.error().stopped() || base::StopSignal() != 0;
        reconnect_failure = fmt::format("Failed to send mail: {}", again.error().message());
        reconnect_status = exitStatusOf(again.error());
        break;
      }
      connection = std::move(*again);
      run.SetConnection(*connection);
    }
  }
  // The closing step logs its own failure; the send's failure, which ended
  // the run, comes last as the run's verdict. A stopped run says QUIT when
  // its session is idle; an upload it abandoned dropped the connection.
  base::Status closed = connection->Close();
  if (record) compactRecord(*record, folder_fd, log);
  tally.add(run.tally());
  if (stopped || (base::StopSignal() != 0 && tally.stopped > 0)) {
    if (!run.failure().empty()) (void)log.Debugf("main.app.run: {}", run.failure());
    return stoppedRun(log);
  }
  if (!run.failure().empty()) {
    (void)log.Errorf("{}", run.failure());
    return run.failureStatus();
  }
  if (!reconnect_failure.empty()) {
    (void)log.Errorf("{}", reconnect_failure);
    return reconnect_status;
  }
  if (!closed.ok()) {
    (void)log.Errorf("Failed to send mail: {}", closed.message());
    return exitStatusOf(closed);
  }
  return verdict(complete && !run.incomplete(), tally, run.changed());
}

}  // namespace larkpost::run
