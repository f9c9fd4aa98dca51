// ReadPasswordFile: the SMTP password from a file of its own, such as the
// credential file systemd's LoadCredential= gives a service.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larkpost::config {

/// The most bytes a password file may hold, its line end included.
inline constexpr size_t kMaxPasswordFileSize = 64 * 1024;

struct PasswordFileContent {
  std::string password;
  mode_t mode = 0;  // the file's permission bits
};

/// Reads the regular file at `path` whole, once. The password is its content
/// less one trailing LF or CR LF; nothing else is trimmed. The same serves
/// every secret kept in a file of its own (tokens, a client secret); `holds`
/// names it in the error for an empty file.
/// Fails, without any of the content, with the system's reason; "not a
/// regular file" (a pipe or a device could block the read or never end);
/// "the file holds no <holds>" when nothing is left; or "the file holds
/// more than 65536 bytes" beyond kMaxPasswordFileSize.
base::Result<PasswordFileContent> ReadPasswordFile(const std::string& path,
                                                   std::string_view holds = "password");

}  // namespace larkpost::config
