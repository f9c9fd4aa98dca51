// The systemd journal as standard output: telling whether standard output is
// the journal, and JournalPriorityWriter, which puts each line's syslog
// priority in front of it there, so that `journalctl -p warning` shows the
// warnings and errors of a run.
//
// systemd sets JOURNAL_STREAM to "<device>:<inode>" (both decimal) for a
// service whose standard output or standard error is connected to the
// journal (sd-daemon(3)). A process whose standard output has that device and
// inode writes to the journal; one whose output was redirected elsewhere (a
// shell in a unit, a pipe to another program) inherits the variable but not
// the stream, which is why the variable alone proves nothing.
//
// How the app wires it, once, before the logger is made; only standard
// output gets the prefixes, never the -log file:
//
//   base::Writer* stdout_sink = &stdout_writer_;
//   if (log::StdoutIsJournal()) {
//     journal_writer_ = std::make_unique<log::JournalPriorityWriter>(&stdout_writer_);
//     stdout_sink = journal_writer_.get();
//   }
//   log = log::NewLogger(stdout_sink, log::kInfo);
//   if (journal_writer_) log->SetLevelListener(journal_writer_.get());
//
// then stdout_sink (kept as a member) stands wherever &stdout_writer_ stood
// as the log's standard output: as the FanoutWriter's first writer with
// -log, and as the writer the logger goes back to when the log file closes.
// The log file's own FdWriter stays bare.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/status.h"
#include "base/writer.h"
#include "log/level.h"
#include "log/logger.h"

namespace larkpost::log {

/// Whether `journal_stream`, the value of JOURNAL_STREAM (nullptr when it is
/// unset), names the file with device `dev` and inode `ino`. The value must
/// be exactly two unsigned decimal numbers joined by one colon; anything else
/// (signs, blanks, a third field, a number past 64 bits) names nothing.
bool IsJournalStream(const char* journal_stream, dev_t dev, ino_t ino);

/// Whether descriptor `fd` is the stream JOURNAL_STREAM names. False when the
/// variable is unset or malformed, or when fstat(2) of `fd` fails.
bool FdIsJournal(int fd);

/// FdIsJournal(STDOUT_FILENO).
bool StdoutIsJournal();

/// Writes to `out`, putting the syslog priority "<N>" of the level last
/// announced through NextLine in front of every line of the next write that
/// holds text; journald reads it from the start of each line and strips it.
/// The priorities follow the bands the logger's minimum compares: below info
/// <7> (debug), below warning <6> (info), below error <4> (warning), error
/// and above <3> (error, Fatalf's lines, and the "general" levels past it).
/// So `journalctl -p warning` shows the lines a minimum of kWarning keeps.
///
/// An announcement serves one write. A write with none, or one announced at
/// a Level that is not a `level`, goes out unchanged and gets the unit's
/// default priority. Each write reaches `out` in one Write; returns its
/// result. Owns nothing; `out` must outlive it.
class JournalPriorityWriter final : public base::Writer, public LevelListener {
 public:
  explicit JournalPriorityWriter(base::Writer* out) : out_(out) {}
  void NextLine(const Level& lv) override { next_ = &lv; }
  base::Status Write(std::string_view data) override;

 private:
  base::Writer* out_;
  const Level* next_ = nullptr;
};

}  // namespace larkpost::log
