// mailing: one run's messages over its open connection, each followed by
// the record of what the server accepted and the handling of its files.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
/// costs little memory: its name lives in its list's buffer of names.
struct candidate {
  candidate(const char* file_name, const fileState& opened) : state(opened), name(file_name) {}
  /// Whether `st` (fstat of the file opened again) is the file measured:
  /// sameFileState, and the same mode.
  bool isStill(const fileState& st) const {
    return sameFileState(st, state) && st.st_mode == state.st_mode;
  }
  /// The file's size when it was measured.
  uint64_t size() const { return static_cast<uint64_t>(state.st_size); }

  /// What the first open found; the file opened again for its message
  /// shares it (sourceFile::ShareState).
  fileState state;
  /// The entry's name, NUL-terminated, in the list's names.
  const char* name;
};

/// Names kept one after the other, each NUL-terminated, in blocks that never
/// move: a name added stays where it is while the arena lives, so a
/// candidate points to its name for a few bytes more than the name itself.
/// Not copyable, since the names are pointed to.
class nameArena {
 public:
  nameArena() = default;
  nameArena(const nameArena&) = delete;
  nameArena& operator=(const nameArena&) = delete;
  nameArena(nameArena&&) = default;
  nameArena& operator=(nameArena&&) = default;

  /// A copy of `name`, NUL-terminated, valid while the arena lives.
  const char* add(std::string_view name);

 private:
  static constexpr size_t kBlock = 16 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t room_ = 0;       // bytes free at the end of the last block
  char* next_ = nullptr;  // where the next name goes in it
};

/// The candidates of a run, in listing order, with their names and, in a
/// run that compresses, what each file's first reading found for its archive
/// entry (measureForArchive), kept beside them rather than in each.
class candidateList {
 public:
  /// `packed`: the run compresses, and each candidate keeps its measure.
  explicit candidateList(bool packed = false) : packed_(packed) {}

  /// Room for `count` candidates.
  void reserve(size_t count);
  /// Adds the file `name` as it was opened and measured.
  void add(std::string_view name, const fileState& opened, const zip::Measure& measure);

  std::span<const candidate> all() const { return list_; }
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const candidate& operator[](size_t i) const { return list_[i]; }
  /// What the first reading of `c`, one of this list's, found for its
  /// archive entry; an empty measure in a run that does not compress.
  const zip::Measure& packedOf(const candidate& c) const;
  /// The candidate a file opened again stands for, told by the state it
  /// shares (sourceFile::ShareState), so that a message's files need no
  /// list of their candidates beside them.
  /// REQUIRES: `file` shares the state of one of this list's candidates.
  const candidate& of(const sourceFile& file) const;

 private:
  bool packed_;
  nameArena names_;
  std::vector<candidate> list_;
  std::vector<zip::Measure> measures_;  // with packed_, one per candidate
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

  /// Sends message k of n with the files of `found` at the indices
  /// `planned` (none: a message without attachments), then records what the
  /// server accepted and handles it. `size` is the message's planned size,
  /// for the debug line. Nothing begins once a stop signal came.
  messageOutcome sendMessage(size_t k, size_t n, const candidateList& found,
                             std::span<const size_t> planned, uint64_t size);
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
  // Opens the planned files again, each sharing its candidate's state; a
  // file that cannot be opened, or that is no longer the one measured, stays
  // for a later run.
  std::vector<sourceFile> openPlanned(const candidateList& found, std::span<const size_t> planned);
  // Writes down, before anything else happens, which of `files` (of the
  // candidates `found`) the server has just accepted, with the left part
  // of their message's Message-ID, as one stream of lines; the file at
  // index i gets the token tokenAfter(first_token, i).
  void record(std::span<const sourceFile> files, const candidateList& found,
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
