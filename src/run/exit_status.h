// The exit statuses of a run, and which one a failure gives.
#pragma once

#include "base/status.h"

namespace larkpost::run {

/// The job completed, or there was nothing to do.
inline constexpr int kExitCompleted = 0;
/// Something failed that needs a person: the configuration, a refusal
/// (5xx), a certificate, a file, the handling of a sent file.
inline constexpr int kExitFailed = 1;
/// EX_TEMPFAIL (sysexits.h): a failure that may pass by itself, so a timer
/// or a wrapper may try again in a while.
inline constexpr int kExitTempFail = 75;

/// kExitTempFail for a transient failure (Status::transient()), else
/// kExitFailed.
/// REQUIRES: !failure.ok().
inline int exitStatusOf(const base::Status& failure) {
  return failure.transient() ? kExitTempFail : kExitFailed;
}

}  // namespace larkpost::run
