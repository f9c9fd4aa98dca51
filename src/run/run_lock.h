// lockSourceFolder: one run at a time over a source folder.
#pragma once

#include "base/status.h"

namespace larkpost::run {

/// Takes an exclusive advisory lock (flock) on the folder open as
/// `folder_fd`, held until that descriptor is closed, so that two runs over
/// the same folder, such as an overlapping cron start, never send the same
/// files twice. Never waits: fails with "another run holds the lock" (kind
/// kTransient) when one does. A file system without locks is no failure: the run goes on
/// unlocked.
base::Status lockSourceFolder(int folder_fd);

}  // namespace larkpost::run
