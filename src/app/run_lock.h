// lockSourceFolder: one run at a time over a source folder.
#pragma once

#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace larkpost::app {

/// Takes an exclusive advisory lock (flock) on `folder` for as long as the
/// returned descriptor lives, so that two runs over the same folder, such as
/// an overlapping cron start, never send the same files twice. Never waits:
/// fails with "another run holds the lock" when one does. A folder that
/// cannot be opened, or a file system without locks, gives an empty
/// descriptor and no failure: the listing reports the former, and the run
/// goes on unlocked in the latter.
base::Result<base::UniqueFd> lockSourceFolder(const std::string& folder);

}  // namespace larkpost::app
