// LoadConfig: the configuration file, from its path to a checked appConfig.
#pragma once

#include <string>

#include "base/status.h"
#include "config/config.h"
#include "log/logger.h"

namespace larkpost::config {

/// Loads the configuration file at `path` into `*config`: decodes it, reads
/// the password from smtp.password_file when one is named, reads and checks
/// the certificates and key of mail.smime into config->Mail.SMIME
/// (smime::LoadProtection, at the current time), and compiles the source
/// filter. Returns the failure prefixed by the step that failed ("Could not
/// open configuration file for reading: ...", "Could not decode
/// configuration: ...", "Could not read SMTP password file ...", "Could not
/// read mail.smime.sign_key_file ...", "Could not load S/MIME settings:
/// ...", "Could not parse source filter regex: ..."); `*config` may then
/// hold part of the file and must not be used. Logs, through `log` when it
/// is not null, only warnings: a file holding the password or the signing
/// key that other users can read, and what smime::LoadProtection warns of.
base::Status LoadConfig(const std::string& path, appConfig* config, log::Logger* log);

}  // namespace larkpost::config
