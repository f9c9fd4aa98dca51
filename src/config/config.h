// appConfig: the loaded configuration file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/result.h"
#include "base/status.h"
#include "smtp/config.h"

namespace larkpost::config {

/// How the files go into a message (files.compress): each as it is, each in
/// its own ZIP archive, or all of a message's files in one archive.
enum class Compression { kNone, kZip, kZipPerMessage };

/// Where the source files come from and what happens to them after a
/// successful send.
struct FilesConfig {
  std::string Source;
  std::string SourceRegex;
  std::shared_ptr<const re2::RE2> sourceRegex;  // cache of the compiled SourceRegex
  bool DeleteSourceFiles = false;
  bool MoveSourceFiles = false;
  bool RenameSourceFiles = false;
  std::string Destination;
  std::string Rename;
  uint32_t MinAgeSeconds = 0;  // 0: every matching file is sent, however new
  /// Where the record of accepted files is kept; empty: $STATE_DIRECTORY,
  /// $XDG_STATE_HOME/larkpost or ~/.local/state/larkpost.
  std::string StateDirectory;
  /// files.compress: "none" (also when empty), "zip" or "zip_per_message";
  /// checked at load.
  std::string Compress;
  /// files.archive_name: the name of a "zip_per_message" archive, with
  /// placeholders; empty: kDefaultArchiveName.
  std::string ArchiveName;

  /// What Compress says.
  Compression compression() const;
};

/// mail.smime as the file gives it; loading reads and checks what it names
/// into Mail.SMIME.
struct SmimeConfig {
  bool Enabled = false;                // mail.smime was given
  std::vector<std::string> EncryptTo;  // PEM certificate files
  std::string SignCertificate;         // PEM: the signer's certificate, then its chain
  std::string SignKeyFile;             // PEM private key, unencrypted; read like the password file
  std::string Cipher;                  // "aes-256-cbc" (also when empty) or "aes-256-gcm", any case
};
/// The archive name when files.archive_name is not set.
inline constexpr std::string_view kDefaultArchiveName =
    "files_{year}{month}{day}_{hour}{minute}{second}.zip";

/// Whether `value` is a value files.compress takes: "names no compression"
/// otherwise.
base::Status CheckCompress(std::string_view value);

/// Whether `name` is a name files.archive_name takes: a file name ending in
/// .zip (in any letter case), without a slash or a control character.
/// Otherwise "contains a control character", "contains a slash" or "does
/// not end in .zip".
base::Status CheckArchiveName(std::string_view name);

struct appConfig {
  smtp::Config SMTP;
  /// smtp.password_file: the file the password is read from at load, into
  /// SMTP.Password; empty when the password is given in the file itself.
  std::string SMTPPasswordFile;
  smtp::Mail Mail;
  /// mail.max_message_size: the largest message to send, in bytes, for a
  /// relay whose final destination takes less than the relay itself; 0: only
  /// the server's own SIZE limit.
  uint64_t MaxMessageSize = 0;
  SmimeConfig SMIME;
  FilesConfig Files;
  bool SendWithoutFiles = false;

  /// The compiled source filter. The first successful call compiles
  /// SourceRegex (RE2 syntax) and caches it; later calls return the cache.
  /// On failure returns the compiler's message, without the part of the
  /// expression it quotes, and caches nothing.
  base::Result<const re2::RE2*> getFilesSourceRegex();
};

}  // namespace larkpost::config
