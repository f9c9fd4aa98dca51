// MediaTypes: the media type of an attachment by its file-name extension,
// from a built-in table and mime.types files.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace larkpost::mime {

/// An extension-to-media-type table. Immutable once built, so one table may
/// be read from any number of threads.
class MediaTypes {
 public:
  /// The built-in entries (.css .gif .htm .html .jpg .js .wasm .pdf .png .svg
  /// .xml), then the entries of each mime.types file of `files` in order;
  /// later entries replace earlier ones for the same extension.
  ///
  /// A file line is split into fields at ASCII white space. Lines with fewer
  /// than two fields, or whose first field starts with '#', are ignored.
  /// Otherwise the first field is the media type and each following field,
  /// up to one starting with '#', an extension without its dot. A media type
  /// that is not type/subtype with well-formed parameters is skipped; a
  /// "text/" type without a charset parameter gets "; charset=utf-8".
  /// A file that cannot be opened, or is not a regular file, is skipped
  /// silently; a read error or a line over 64 KiB ends that file, keeping
  /// what was read before.
  explicit MediaTypes(const std::vector<std::string>& files);

  /// The media type for `extension` (dot included): an exact match first,
  /// then one for the extension in lower case. Empty when none is known.
  std::string_view Lookup(std::string_view extension) const;

 private:
  // One extension as written, in the order the entries came (`order`), and
  // its media type in types_. Kept sorted by the extension in lower case,
  // then as written, so ".Foo" finds an entry written FOO: some thousand
  // entries take a few dozen bytes each, where two maps of strings took
  // some hundred kilobytes in every run.
  struct entry {
    std::string extension;
    uint32_t type = 0;
    uint32_t order = 0;
  };
  void Set(std::string_view extension, uint32_t type);
  uint32_t AddType(std::string media_type);
  void LoadFile(const std::string& path);
  void AddLine(std::string_view line);

  std::vector<entry> entries_;
  std::vector<std::string> types_;
};

/// `media_type` (a Lookup result) as an attachment's Content-Type carries it,
/// split into the type/subtype and its parameters ("attribute=value"), in
/// order, blanks around the semicolons dropped. A text/ type carries exactly
/// one charset parameter: its own first one, else "charset=utf-8" added last;
/// any other type carries none (RFC 2045 section 5.1 allows a parameter once,
/// and charset means nothing outside text).
std::vector<std::string> attachmentContentType(std::string_view media_type);

/// The files the production table reads, in order.
inline const std::array<std::string_view, 3> kSystemMediaTypeFiles = {
    "/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"};

/// The production table: built from kSystemMediaTypeFiles on the first call
/// and kept for the life of the process. Safe to call from any thread.
const MediaTypes& SystemMediaTypes();

}  // namespace larkpost::mime
