// mailing: one run's messages over its open connection, each followed by
// the record of what the server accepted and the handling of its files.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/local_time.h"
#include "config/config.h"
#include "log/logger.h"
#include "run/accepted_record.h"
#include "run/placeholders.h"
#include "run/post_process.h"
#include "run/sent_entry.h"
#include "run/source_file.h"
#include "smtp/client.h"
#include "zip/zip_format.h"

namespace larkpost::run {

/// A matched file as the run found it before connecting: opened once, so a
/// file that cannot be opened is known before anything is sent, and its size
/// for splitting the files into messages.
/// Only what tells the file again is kept, so that a folder of many files
/// costs little memory.
struct candidate {
  candidate(std::string file_name, const fileState& opened)
      : name(std::move(file_name)), size(static_cast<uint64_t>(opened.st_size)), state(opened) {}
  /// Whether `st` (fstat of the file opened again) is the file measured:
  /// sameFileState, and the same mode.
  bool isStill(const fileState& st) const {
    return sameFileState(st, state) && st.st_mode == state.st_mode;
  }

  std::string name;
  uint64_t size;
  /// What the first open found; the file opened again for its message
  /// shares it (sourceFile::ShareState).
  fileState state;
  /// In a run that compresses, what the file's first reading found for its
  /// archive entry (measureForArchive).
  zip::Measure packed{};
};

/// `mail` with the subject of message k of n: "<subject> (k/n)" when there
/// are several.
smtp::Mail mailFor(const smtp::Mail& mail, size_t k, size_t n);

/// How the send of one message ended.
enum class messageOutcome {
  kSent,     // accepted and handled as far as it went, or nothing left to send
  kFailed,   // the send failed and the run ends: failure() holds the error line
  kChanged,  // a file changed while the message was read: the message was
             // abandoned without its end-of-data line, and its connection with
             // it; the files stay, and the run may go on over a new connection
  kStopped,  // a stop signal came before the message, or ended its upload:
             // nothing of it was accepted
};

/// The messages of one run, one connection at a time. Not copyable;
/// everything given must outlive it.
class mailing {
 public:
  /// `record` is null for a job that leaves its files in place.
  mailing(config::appConfig& config, smtp::Connection& conn, int folder_fd,
          acceptedRecord* record, fileHandler& handler, log::Logger& log,
          const base::Clock& clock)
      : config_(config),
        conn_(&conn),
        folder_fd_(folder_fd),
        record_(record),
        handler_(handler),
        log_(log),
        clock_(clock) {}

  /// The connection the next messages go over (after kChanged).
  void SetConnection(smtp::Connection& conn) { conn_ = &conn; }

  /// Sends message k of n with the files `planned` (none: a message without
  /// attachments), then records what the server accepted and handles it.
  /// `size` is the message's planned size, for the debug line. Nothing
  /// begins once a stop signal came.
  messageOutcome sendMessage(size_t k, size_t n, std::span<const candidate* const> planned,
                             uint64_t size);
  /// True when a file was left in place with an error (it could not be
  /// opened again).
  bool incomplete() const { return incomplete_; }
  /// True when a message was abandoned because one of its files changed
  /// while it was read (still being written): a later run sends them.
  bool changed() const { return changed_; }
  /// The handlings of the accepted files.
  const handlingTally& tally() const { return tally_; }
  /// The error line of the send that ended the run; empty while none failed.
  const std::string& failure() const { return failure_; }
  /// The exit status of that failure (exit_status.h).
  int failureStatus() const { return failure_status_; }

 private:
  // Opens the planned files again; a file that cannot be opened, or that is
  // no longer the one measured, stays for a later run.
  // `opened` gets the candidate of each file opened.
  std::vector<sourceFile> openPlanned(std::span<const candidate* const> planned,
                                      std::vector<const candidate*>& opened);
  // Writes down, before anything else happens, which of `files` (of the
  // candidates `opened`) the server has just accepted, with the left part
  // of their message's Message-ID, as one stream of lines; the file at
  // index i gets the token tokenAfter(first_token, i).
  void record(std::span<const sourceFile> files, std::span<const candidate* const> opened,
              const std::string& first_token, const std::string& identity,
              base::TimePoint when);

  config::appConfig& config_;
  smtp::Connection* conn_;
  int folder_fd_;
  acceptedRecord* record_;
  fileHandler& handler_;
  log::Logger& log_;
  const base::Clock& clock_;
  // The date placeholders of this run's "zip_per_message" archive names:
  // one reading of the clock, at the first message that needs them.
  std::optional<placeholderTable> archive_dates_;
  bool incomplete_ = false;
  bool changed_ = false;
  handlingTally tally_;
  std::string failure_;
  int failure_status_ = 0;
};

}  // namespace larkpost::run
