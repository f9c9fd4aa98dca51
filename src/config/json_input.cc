// Reading the configuration file byte by byte for the JSON parser.
#include "config/json_input.h"

#include <cerrno>

namespace larkpost::config {

int ByteSource::Peek() {
  if (!loaded_) {
    errno = 0;
    next_ = std::fgetc(file_);
    if (next_ == EOF && std::ferror(file_) && read_errno_ == 0) {
      read_errno_ = errno != 0 ? errno : EIO;
    }
    loaded_ = true;
  }
  return next_;
}

void ByteSource::Advance() {
  if (Peek() == EOF) return;
  if (next_ == '\n') {
    recent_newlines_ = {consumed_, recent_newlines_[0], recent_newlines_[1]};
    ++newlines_;
  }
  ++consumed_;
  loaded_ = false;
}

SourcePosition ByteSource::Locate(int64_t offset) const {
  int64_t lines_before = newlines_;
  int64_t line_start = 0;
  for (int64_t newline : recent_newlines_) {
    if (newline < 0) break;
    if (newline >= offset) {
      --lines_before;  // read ahead of the place reported
      continue;
    }
    line_start = newline + 1;
    break;
  }
  return {lines_before + 1, offset - line_start + 1};
}

}  // namespace larkpost::config
