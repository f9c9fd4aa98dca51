// The streaming base64 line encoder for attachments: whole lines go to the
// chosen kernel, the bytes of a line begun are kept for the next call.

#include "mime/base64_lines.h"

#include <cstring>

#include "mime/base64_kernels.h"

namespace larkpost::mime {

char* Base64LineWriter::Reserve(size_t size) {
  if (size > out_capacity_) {
    out_ = std::make_unique_for_overwrite<char[]>(size);
    out_capacity_ = size;
  }
  return out_.get();
}

base::Status Base64LineWriter::Write(std::string_view data) {
  size_t lines = (carry_len_ + data.size()) / kBase64LineInput;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t len = data.size();
  if (lines == 0) {
    if (len > 0) std::memcpy(carry_ + carry_len_, in, len);
    carry_len_ += len;
    return base::Status::OK();
  }

  // The kernels end every line with CR LF; the text goes out with a CR LF
  // in front instead (when a line came before) and without the last one, so
  // that the stream never ends in a line break.
  char* const begin = Reserve(2 + lines * (kBase64LineLength + 2));
  std::memcpy(begin, "\r\n", 2);
  char* out = begin + 2;
  if (carry_len_ > 0) {
    size_t fill = kBase64LineInput - carry_len_;
    std::memcpy(carry_ + carry_len_, in, fill);
    encodeBase64Lines(kernel_, carry_, 1, out);
    out += kBase64LineLength + 2;
    in += fill;
    len -= fill;
    --lines;
    carry_len_ = 0;
  }
  encodeBase64Lines(kernel_, in, lines, out);
  out += lines * (kBase64LineLength + 2);
  in += lines * kBase64LineInput;
  len -= lines * kBase64LineInput;
  if (len > 0) std::memcpy(carry_, in, len);
  carry_len_ = len;
  const char* const first = started_ ? begin : begin + 2;
  started_ = true;
  return sink_.Write(std::string_view(first, static_cast<size_t>(out - 2 - first)));
}

base::Status Base64LineWriter::Close() {
  if (carry_len_ == 0) return base::Status::OK();
  char line[2 + kBase64LineLength];
  char* out = line;
  if (started_) {
    *out++ = '\r';
    *out++ = '\n';
  }
  out = encodeBase64Tail(carry_, carry_len_, out);
  carry_len_ = 0;
  started_ = true;
  return sink_.Write(std::string_view(line, static_cast<size_t>(out - line)));
}

std::string EncodeBase64Lines(std::string_view data, Base64Kernel kernel) {
  struct Collect final : base::Writer {
    base::Status Write(std::string_view d) override {
      text.append(d);
      return base::Status::OK();
    }
    std::string text;
  } collect;
  Base64LineWriter writer(collect, kernel);
  // Writing to a string cannot fail.
  (void)writer.Write(data);
  (void)writer.Close();
  return std::move(collect.text);
}

}  // namespace larkpost::mime
