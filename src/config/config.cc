// appConfig: compiling and caching the source filter.
#include "config/config.h"

#include "base/ascii.h"

namespace larkpost::config {

base::Result<const re2::RE2*> appConfig::getFilesSourceRegex() {
  if (Files.sourceRegex) return Files.sourceRegex.get();
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(Files.SourceRegex, options);
  if (!re->ok()) {
    // RE2 ends its message with the part of the expression at fault; a
    // message that reaches the log shows nothing of a configured value.
    std::string message = re->error();
    const std::string tail = ": " + re->error_arg();
    if (!re->error_arg().empty() && message.ends_with(tail)) {
      message.resize(message.size() - tail.size());
    }
    return base::Status::Error(std::move(message));
  }
  Files.sourceRegex = std::move(re);
  return Files.sourceRegex.get();
}

Compression FilesConfig::compression() const {
  if (Compress == "zip") return Compression::kZip;
  if (Compress == "zip_per_message") return Compression::kZipPerMessage;
  return Compression::kNone;
}

base::Status CheckCompress(std::string_view value) {
  if (value == "none" || value == "zip" || value == "zip_per_message") return base::Status::OK();
  return base::Status::Error("names no compression");
}

base::Status CheckArchiveName(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return base::Status::Error("contains a control character");
  }
  // The name of the attachment, not a path: a mail reader would drop the
  // folders, and the extension gives the media type application/zip.
  if (name.find('/') != std::string_view::npos) return base::Status::Error("contains a slash");
  constexpr std::string_view kZip = ".zip";
  if (name.size() < kZip.size() ||
      !base::EqualIgnoringAsciiCase(name.substr(name.size() - kZip.size()), kZip)) {
    return base::Status::Error("does not end in .zip");
  }
  return base::Status::OK();
}

}  // namespace larkpost::config
