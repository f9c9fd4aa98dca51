// The media type table: built-in entries, then the system's mime.types files.

#include "mime/media_types.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>
#include <cstring>

#include "base/ascii.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace larkpost::mime {
namespace {

struct BuiltIn {
  std::string_view extension;
  std::string_view media_type;
};
constexpr BuiltIn kBuiltIn[] = {
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpg", "image/jpeg"},
    {".js", "application/javascript"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".xml", "text/xml; charset=utf-8"},
    // The archives of files.compress, whatever media type files the system has.
    {".zip", "application/zip"},
};

// A longer line ends the reading of its file.
constexpr size_t kMaxLine = 64 * 1024;

// What separates the fields of a mime.types line.
constexpr std::string_view kBlanks = " \t\r\v\f";

bool IsBlank(char c) { return kBlanks.find(c) != std::string_view::npos; }

// RFC 2045 token characters: visible ASCII except the tspecials.
bool IsTokenChar(char c) {
  return c > 0x20 && c < 0x7F && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// Consumes a non-empty token at text[*pos]; false when there is none.
bool ConsumeToken(std::string_view text, size_t* pos) {
  size_t start = *pos;
  while (*pos < text.size() && IsTokenChar(text[*pos])) ++*pos;
  return *pos > start;
}

// Consumes a quoted-string (RFC 822) at text[*pos]; false when malformed.
bool ConsumeQuoted(std::string_view text, size_t* pos) {
  if (*pos >= text.size() || text[*pos] != '"') return false;
  for (size_t i = *pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      *pos = i + 1;
      return true;
    }
  }
  return false;
}

// Whether `media_type` is type/subtype followed by ";attribute=value"
// parameters (a trailing ';' tolerated). Sets *has_charset when one of them
// is named charset.
bool ParseMediaType(std::string_view media_type, bool* has_charset) {
  size_t pos = 0;
  if (!ConsumeToken(media_type, &pos) || pos >= media_type.size() || media_type[pos] != '/') {
    return false;
  }
  ++pos;
  if (!ConsumeToken(media_type, &pos)) return false;
  *has_charset = false;
  while (pos < media_type.size()) {
    if (media_type[pos] != ';') return false;
    if (++pos == media_type.size()) break;
    size_t name_start = pos;
    if (!ConsumeToken(media_type, &pos)) return false;
    std::string_view name = media_type.substr(name_start, pos - name_start);
    if (pos >= media_type.size() || media_type[pos] != '=') return false;
    ++pos;
    if (!ConsumeToken(media_type, &pos) && !ConsumeQuoted(media_type, &pos)) return false;
    if (base::AsciiLower(name) == "charset") *has_charset = true;
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::AsciiLower(text.substr(0, prefix.size())) == prefix;
}

// `media_type` cut at the semicolons that are not inside a quoted-string.
std::vector<std::string_view> SplitParameters(std::string_view media_type) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i < media_type.size(); ++i) {
    char c = media_type[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      pieces.push_back(base::Trim(media_type.substr(start, i - start), kBlanks));
      start = i + 1;
    }
  }
  pieces.push_back(base::Trim(media_type.substr(start), kBlanks));
  return pieces;
}

}  // namespace

std::vector<std::string> attachmentContentType(std::string_view media_type) {
  std::vector<std::string_view> pieces = SplitParameters(media_type);
  const bool text = StartsWithNoCase(pieces[0], "text/");
  std::vector<std::string> out = {std::string(pieces[0])};
  bool has_charset = false;
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    if (StartsWithNoCase(pieces[i], "charset=")) {
      if (!text || has_charset) continue;
      has_charset = true;
    }
    out.emplace_back(pieces[i]);
  }
  if (text && !has_charset) out.emplace_back("charset=utf-8");
  return out;
}

namespace {

// Byte order of the two texts in lower case.
int CompareNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(base::AsciiLower(a[i]));
    const auto y = static_cast<unsigned char>(base::AsciiLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

}  // namespace

MediaTypes::MediaTypes(const std::vector<std::string>& files) {
  for (const BuiltIn& built_in : kBuiltIn) {
    Set(built_in.extension, AddType(std::string(built_in.media_type)));
  }
  for (const std::string& file : files) LoadFile(file);
  // Sorted by the extension in lower case, then as written, then by order,
  // so the last entry of each extension as written is the one that stands.
  std::sort(entries_.begin(), entries_.end(), [](const entry& a, const entry& b) {
    if (int c = CompareNoCase(a.extension, b.extension); c != 0) return c < 0;
    if (a.extension != b.extension) return a.extension < b.extension;
    return a.order < b.order;
  });
  std::vector<entry> kept;
  kept.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + 1 < entries_.size() && entries_[i + 1].extension == entries_[i].extension) continue;
    kept.push_back(std::move(entries_[i]));
  }
  entries_ = std::move(kept);
}

std::string_view MediaTypes::Lookup(std::string_view extension) const {
  auto range = std::equal_range(
      entries_.begin(), entries_.end(), extension, [](const auto& a, const auto& b) {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, entry>) {
          return CompareNoCase(a.extension, b) < 0;
        } else {
          return CompareNoCase(a, b.extension) < 0;
        }
      });
  // An exact match first; else, of the ways the extension is written, the
  // one set last.
  const entry* found = nullptr;
  for (auto it = range.first; it != range.second; ++it) {
    if (it->extension == extension) return types_[it->type];
    if (found == nullptr || it->order > found->order) found = &*it;
  }
  return found != nullptr ? std::string_view(types_[found->type]) : std::string_view();
}

void MediaTypes::Set(std::string_view extension, uint32_t type) {
  entries_.push_back({std::string(extension), type, static_cast<uint32_t>(entries_.size())});
}

uint32_t MediaTypes::AddType(std::string media_type) {
  // A line's extensions share its type; lines of one type mostly follow
  // each other.
  if (types_.empty() || types_.back() != media_type) types_.push_back(std::move(media_type));
  return static_cast<uint32_t>(types_.size() - 1);
}

void MediaTypes::LoadFile(const std::string& path) {
  // A missing or unreadable file, or anything but a regular file (a FIFO
  // would make the run wait), adds nothing.
  base::Result<base::RegularFile> file = base::OpenRegularFile(AT_FDCWD, path);
  if (!file.ok()) return;
  const int fd = file->fd.get();

  std::string pending;
  char chunk[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or a read error: keep what was read
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxLine) return;
      AddLine(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) return;
  }
  AddLine(pending);
}

void MediaTypes::AddLine(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    size_t start = pos;
    while (pos < line.size() && !IsBlank(line[pos])) ++pos;
    if (pos > start) fields.push_back(line.substr(start, pos - start));
  }
  if (fields.size() < 2 || fields[0][0] == '#') return;

  std::string_view media_type = fields[0];
  bool has_charset = false;
  if (!ParseMediaType(media_type, &has_charset)) return;
  std::string stored(media_type);
  if (media_type.starts_with("text/") && !has_charset) stored += "; charset=utf-8";
  if (fields[1][0] == '#') return;
  const uint32_t type = AddType(std::move(stored));
  for (size_t i = 1; i < fields.size() && fields[i][0] != '#'; ++i) {
    std::string extension = ".";
    extension.append(fields[i]);
    Set(extension, type);
  }
}

const MediaTypes& SystemMediaTypes() {
  static const MediaTypes table(
      std::vector<std::string>(kSystemMediaTypeFiles.begin(), kSystemMediaTypeFiles.end()));
  return table;
}

}  // namespace larkpost::mime
