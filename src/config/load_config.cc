// Loading the configuration file: opening it, decoding it, reading the
// password file, compiling the source filter.
#include "config/load_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/ascii.h"
#include "base/local_time.h"
#include "base/quoted.h"
#include "base/regular_file.h"
#include "base/result.h"
#include "base/status.h"
#include "config/config_decoder.h"
#include "config/password_file.h"
#include "mime/address.h"
#include "smime/protection.h"

namespace larkpost::config {
namespace {

struct FileCloser {
  // Nothing was written, so a failed close loses nothing.
  void operator()(std::FILE* file) const { (void)std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` for reading; only a regular file is accepted (a folder, a
// named pipe or a device could block the open or the reads, or never end).
base::Result<FilePtr> OpenConfigFile(const std::string& path) {
  base::Result<base::RegularFile> opened = base::OpenRegularFile(AT_FDCWD, path);
  if (!opened.ok()) return opened.error().Wrap(fmt::format("open {}", path));
  FilePtr file(::fdopen(opened->fd.get(), "r"));
  if (!file) return base::ErrnoError(fmt::format("open {}", path), errno);
  (void)opened->fd.release();  // the FILE owns it now
  return file;
}

// Advice, not a failure: a file that holds a secret should be readable by
// its owner (and perhaps a group) alone.
void WarnIfOthersCanRead(log::Logger* log, std::string_view what, const std::string& path,
                         mode_t mode, std::string_view holds = "the SMTP password") {
  if ((mode & S_IRWXO) == 0 || log == nullptr) return;
  (void)log->Warningf(
      "{} {} holds {} and is readable by other users (mode {:04o}); restrict it with chmod 600",
      what, base::quoted(path), holds, mode & 07777);
}

// One secret of smtp.oauth2 kept in a file of its own.
struct OAuth2File {
  const std::string& path;
  std::string& into;
  std::string_view what;   // the file, in messages: "OAuth 2.0 token file"
  std::string_view holds;  // its content: "an OAuth 2.0 access token"
};

// Reads the files of smtp.oauth2 that are set.
base::Status LoadOAuth2(appConfig* config, log::Logger* log) {
  smtp::OAuth2Config& oauth2 = config->SMTP.OAuth2;
  if (!oauth2.Enabled) return base::Status::OK();
  const OAuth2File files[] = {
      {oauth2.TokenFile, oauth2.Token, "OAuth 2.0 token file", "an OAuth 2.0 access token"},
      {oauth2.ClientSecretFile, oauth2.ClientSecret, "OAuth 2.0 client secret file",
       "an OAuth 2.0 client secret"},
      {oauth2.RefreshTokenFile, oauth2.RefreshToken, "OAuth 2.0 refresh token file",
       "an OAuth 2.0 refresh token"},
  };
  for (const OAuth2File& file : files) {
    if (file.path.empty()) continue;
    const std::string_view holds = file.holds.substr(file.holds.find(' ') + 1);
    base::Result<PasswordFileContent> content = ReadPasswordFile(file.path, holds);
    if (!content.ok()) {
      return content.error().Wrap(
          fmt::format("Could not read {} {}", file.what, base::quoted(file.path)));
    }
    file.into = std::move(content->password);
    WarnIfOthersCanRead(log, file.what, file.path, content->mode, file.holds);
  }
  return base::Status::OK();
}

// Reads smtp.password_file into config->SMTP.Password, or, when the password
// is in the configuration file itself, checks who can read that file.
base::Status LoadPassword(appConfig* config, const std::string& config_path,
                          std::FILE* config_file, log::Logger* log) {
  if (!config->SMTPPasswordFile.empty()) {
    const std::string& path = config->SMTPPasswordFile;
    base::Result<PasswordFileContent> content = ReadPasswordFile(path);
    if (!content.ok()) {
      return content.error().Wrap(
          fmt::format("Could not read SMTP password file {}", base::quoted(path)));
    }
    config->SMTP.Password = std::move(content->password);
    WarnIfOthersCanRead(log, "Password file", path, content->mode);
    return base::Status::OK();
  }
  if (config->SMTP.Password.empty()) return base::Status::OK();
  struct stat st;
  // The file is open and was checked at open; a failure here only costs
  // the advice.
  if (::fstat(::fileno(config_file), &st) == 0) {
    WarnIfOthersCanRead(log, "Configuration file", config_path, st.st_mode);
  }
  return base::Status::OK();
}

// The bare address of each recipient of the envelope, with its key.
std::vector<smime::Recipient> recipientsOf(const smtp::Mail& mail) {
  std::vector<smime::Recipient> out;
  const std::pair<const std::vector<std::string>*, std::string_view> lists[] = {
      {&mail.To, "mail.to"}, {&mail.Copy, "mail.copy"}, {&mail.BlindCopy, "mail.blind_copy"}};
  for (const auto& [list, key] : lists) {
    for (size_t i = 0; i < list->size(); ++i) {
      // Each was checked when decoded; one that does not parse is named as
      // written, and no certificate names it.
      base::Result<mime::Mailbox> box = mime::ParseMailbox((*list)[i]);
      out.push_back({box.ok() ? box->address() : (*list)[i], fmt::format("{}[{}]", key, i)});
    }
  }
  return out;
}

// Reads and checks what mail.smime names into config->Mail.SMIME.
base::Status LoadSmime(appConfig* config, log::Logger* log) {
  const SmimeConfig& conf = config->SMIME;
  if (!conf.Enabled) return base::Status::OK();
  smime::Settings settings;
  settings.encrypt_to = conf.EncryptTo;
  settings.sign_certificate = conf.SignCertificate;
  settings.sign_key_file = conf.SignKeyFile;
  settings.cipher = base::EqualIgnoringAsciiCase(conf.Cipher, "aes-256-gcm")
                        ? smime::Cipher::kAes256Gcm
                        : smime::Cipher::kAes256Cbc;
  settings.recipients = recipientsOf(config->Mail);
  if (base::Result<mime::Mailbox> from = mime::ParseMailbox(config->Mail.From); from.ok()) {
    settings.sender = from->address();
  }
  if (!conf.SignKeyFile.empty()) {
    // The key is a secret like the password: the same rules for its file.
    base::Result<PasswordFileContent> content = ReadPasswordFile(conf.SignKeyFile, "private key");
    if (!content.ok()) {
      return content.error().Wrap(
          fmt::format("Could not read mail.smime.sign_key_file {}", base::quoted(conf.SignKeyFile)));
    }
    settings.sign_key_pem = std::move(content->password);
    WarnIfOthersCanRead(log, "S/MIME key file", conf.SignKeyFile, content->mode,
                        "the S/MIME signing key");
  }
  base::Result<std::shared_ptr<const smime::Protection>> loaded =
      smime::LoadProtection(settings, base::SystemClock(), log);
  // The key now lives in OpenSSL's own memory alone.
  OPENSSL_cleanse(settings.sign_key_pem.data(), settings.sign_key_pem.size());
  if (!loaded.ok()) return loaded.error().Wrap("Could not load S/MIME settings");
  config->Mail.SMIME = std::move(*loaded);
  return base::Status::OK();
}

}  // namespace

base::Status LoadConfig(const std::string& path, appConfig* config, log::Logger* log) {
  base::Result<FilePtr> file = OpenConfigFile(path);
  if (!file.ok()) return file.error().Wrap("Could not open configuration file for reading");
  if (base::Status st = DecodeConfig(file->get(), config); !st.ok()) {
    return st.Wrap("Could not decode configuration");
  }
  if (base::Status st = LoadPassword(config, path, file->get(), log); !st.ok()) return st;
  if (base::Status st = LoadOAuth2(config, log); !st.ok()) return st;
  if (base::Status st = LoadSmime(config, log); !st.ok()) return st;
  if (auto filter = config->getFilesSourceRegex(); !filter.ok()) {
    return filter.error().Wrap("Could not parse source filter regex");
  }
  return base::Status::OK();
}

}  // namespace larkpost::config
