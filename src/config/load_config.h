// LoadConfig: the configuration file, from its path to a checked appConfig.
#pragma once

#include <string>

#include "base/status.h"
#include "config/config.h"
#include "log/logger.h"

namespace larkpost::config {

/// Loads the configuration file at `path` into `*config`: decodes it, reads
/// the password from smtp.password_file when one is named, and compiles the
/// source filter. Returns the failure prefixed by the step that failed
/// ("Could not open configuration file for reading: ...", "Could not decode
/// configuration: ...", "Could not read SMTP password file ...", "Could not
/// parse source filter regex: ..."); `*config` may then hold part of the file
/// and must not be used. Logs, through `log` when it is not null, only a
/// warning when a file holding the password can be read by other users.
base::Status LoadConfig(const std::string& path, appConfig* config, log::Logger* log);

}  // namespace larkpost::config
