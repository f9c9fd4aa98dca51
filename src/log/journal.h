// The systemd journal as standard output: telling whether standard output is
// the journal.
//
// systemd sets JOURNAL_STREAM to "<device>:<inode>" (both decimal) for a
// service whose standard output or standard error is connected to the
// journal (sd-daemon(3)). A process whose standard output has that device and
// inode writes to the journal; one whose output was redirected elsewhere (a
// shell in a unit, a pipe to another program) inherits the variable but not
// the stream, which is why the variable alone proves nothing.
#pragma once

#include <sys/types.h>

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

}  // namespace larkpost::log
