// The mailing run: lists the source folder, sends the matching files in as
// many messages as the server's limits require, and only after the server
// accepted a message deletes, renames or moves the files it carried.
#include "run/run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/quoted.h"
#include "base/text.h"
#include "run/exit_status.h"
#include "run/joined_path.h"
#include "run/message_plan.h"
#include "run/open_files.h"
#include "run/post_process.h"
#include "run/run_lock.h"
#include "run/sent_entry.h"
#include "run/source_file.h"
#include "run/source_listing.h"

namespace larkpost::run {
namespace {

// A matched file as the run found it before connecting: opened once, so a
// file that cannot be opened is known before anything is sent, and its size
// is known for splitting the files into messages.
struct candidate {
  std::string name;
  struct stat opened {};
};

// Opens each matched name once and closes it again. A file that cannot be
// opened is logged and left where it is; false then.
bool findCandidates(int folder_fd, const std::string& folder, std::vector<std::string> names,
                    std::vector<candidate>& found, log::Logger& log) {
  bool all = true;
  found.reserve(names.size());
  for (std::string& name : names) {
    base::Result<sourceFile> file = sourceFile::Open(folder_fd, name, joinedPath(folder, name));
    if (!file.ok()) {
      (void)log.Errorf("Could not open source file {}: {}", base::quoted(name),
                       file.error().message());
      all = false;
      continue;
    }
    // Nothing was written through the descriptor, so a failed close loses
    // nothing.
    (void)file->Close();
    found.push_back({std::move(name), file->opened()});
  }
  return all;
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

// The subject of message k of n: "<subject> (k/n)" when there are several.
smtp::Mail mailFor(const smtp::Mail& mail, size_t k, size_t n) {
  smtp::Mail numbered = mail;
  if (n > 1) numbered.Subject += fmt::format("{}({}/{})", mail.Subject.empty() ? "" : " ", k, n);
  return numbered;
}

// The state of one run once its connection is open: what it sends over
// it and how it handles what was accepted.
class mailing {
 public:
  mailing(config::appConfig& config, smtp::Connection& conn, int folder_fd, log::Logger& log,
          const base::Clock& clock)
      : config_(config), conn_(conn), folder_fd_(folder_fd), log_(log), clock_(clock) {}

  // Sends message k of n with the files `planned`, then handles them.
  // False when the send failed (the run ends) or something was left.
  bool sendMessage(size_t k, size_t n, std::span<const candidate* const> planned,
                   uint64_t size);
  // True when a file was left in place or a handling failed.
  bool incomplete() const { return incomplete_; }
  // The error line of the send that ended the run; empty while none failed.
  const std::string& failure() const { return failure_; }
  // The exit status of that failure.
  int failureStatus() const { return failure_status_; }

 private:
  // Opens the planned files again; a file that cannot be opened, or that is
  // no longer the one measured, stays for a later run.
  std::vector<sourceFile> openPlanned(std::span<const candidate* const> planned);

  config::appConfig& config_;
  smtp::Connection& conn_;
  int folder_fd_;
  log::Logger& log_;
  const base::Clock& clock_;
  bool incomplete_ = false;
  std::string failure_;
  int failure_status_ = kExitCompleted;
};

std::vector<sourceFile> mailing::openPlanned(std::span<const candidate* const> planned) {
  std::vector<sourceFile> files;
  files.reserve(planned.size());
  const std::string& folder = config_.Files.Source;
  for (const candidate* c : planned) {
    base::Result<sourceFile> file = sourceFile::Open(folder_fd_, c->name, joinedPath(folder, c->name));
    if (!file.ok()) {
      (void)log_.Errorf("Could not open source file {}: {}", base::quoted(c->name),
                        file.error().message());
      incomplete_ = true;
      continue;
    }
    if (!sameFileState(file->opened(), c->opened)) {
      // Its message was measured with the file as it was; it goes whole in
      // a later run.
      (void)log_.Debugf("main.app.run: Source file {} changed since it was listed; left for a later run",
                        base::quoted(c->name));
      continue;
    }
    files.push_back(std::move(file).value());
  }
  return files;
}

bool mailing::sendMessage(size_t k, size_t n, std::span<const candidate* const> planned,
                          uint64_t size) {
  std::vector<sourceFile> files = openPlanned(planned);
  if (files.empty() && !planned.empty()) return true;
  if (n > 1) {
    (void)log_.Debugf("main.app.run: Sending message {} of {}: {} {}, {} bytes", k, n,
                      files.size(), files.size() == 1 ? "file" : "files", size);
  }
  std::vector<base::NamedReader*> readers;
  readers.reserve(files.size());
  for (sourceFile& file : files) readers.push_back(&file);
  base::Status sent = conn_.Send(mailFor(config_.Mail, k, n), readers);
  if (!sent.ok()) {
    failure_ = n > 1 ? fmt::format("Failed to send mail (message {} of {}): {}", k, n,
                                   sent.message())
                     : fmt::format("Failed to send mail: {}", sent.message());
    failure_status_ = exitStatusOf(sent);
    return false;
  }
  // Taken while the files are still open: whether each went out whole, and
  // what its entry was, to tell later whether it is still the file sent.
  std::vector<sentEntry> sent_entries;
  sent_entries.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    sent_entries.push_back(describeSentEntry(planned[i]->name, files[i]));
  }
  // Nothing was written through these descriptors, so a failed close loses
  // nothing.
  for (sourceFile& file : files) (void)file.Close();
  files.clear();

  // One reading of the clock, after the message's acceptance, dates every
  // file it carried.
  if (!postProcessFiles(config_.Files, folder_fd_, sent_entries, base::ToLocal(clock_()), log_)) {
    incomplete_ = true;
  }
  return true;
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
    sizes.push_back(client.AttachmentSize(c.name, static_cast<uint64_t>(c.opened.st_size)));
  }
  const frameSize frame = [&](size_t k, size_t n) {
    return client.FrameSize(mailFor(config.Mail, k, n), true);
  };
  messagePlan plan = planMessages(sizes, {limit.forMessages(), fileRoom()}, frame);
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
  base::Result<std::vector<folderEntry>> entries = listFolder(folder_fd, files.Source);
  if (!entries.ok()) {
    (void)log.Errorf("Could not read source directory: {}", entries.error().message());
    return kExitFailed;
  }
  base::Result<const re2::RE2*> filter = config.getFilesSourceRegex();
  if (!filter.ok()) {
    // Loading compiled it already; only a state built some other way gets here.
    (void)log.Errorf("Could not parse source filter regex: {}", filter.error().message());
    return kExitFailed;
  }
  std::vector<std::string> matched = matchSourceFiles(*entries, **filter, log);
  if (started) {
    matched = passOverYoungFiles(folder_fd, std::move(matched), files.MinAgeSeconds, *started, log);
  }
  // A daily message that says "nothing today" goes only when nothing
  // matched; files that matched but cannot go are errors, not nothing.
  const bool without_files = matched.empty() && config.SendWithoutFiles;
  std::vector<candidate> found;
  bool complete = findCandidates(folder_fd, files.Source, std::move(matched), found, log);
  if (found.empty() && !without_files) return complete ? kExitCompleted : kExitFailed;

  base::Result<std::unique_ptr<smtp::Connection>> conn = client.Connect();
  if (!conn.ok()) {
    (void)log.Errorf("Failed to send mail: {}", conn.error().message());
    return exitStatusOf(conn.error());
  }
  mailing run(config, **conn, folder_fd, log, clock);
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
