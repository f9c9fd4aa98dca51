// Tests of the media type table: the built-in entries, mime.types parsing, lookup.

#include "mime/media_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace larkpost::mime {
namespace {

// One expected lookup. An empty media_type means the extension must not be found.
struct Lookup {
  const char* extension;
  const char* media_type;
};

void ExpectLookups(const MediaTypes& types, std::initializer_list<Lookup> lookups) {
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.extension);
    EXPECT_EQ(types.Lookup(l.extension), l.media_type);
  }
}

// No files, so only the built-in entries count. ".PDF" and ".Html" are found through the
// lower-case match. Keys include the dot, so "pdf" is not found.
TEST(MediaTypes, BuiltInTableExactThenLowerCase) {
  MediaTypes types({});
  ExpectLookups(types, {
                           {".pdf", "application/pdf"},
                           {".PDF", "application/pdf"},
                           {".Html", "text/html; charset=utf-8"},
                           {".css", "text/css; charset=utf-8"},
                           {".svg", "image/svg+xml"},
                           {".ZIP", "application/zip"},
                           {".gz", ""},
                           {".", ""},
                           {"", ""},
                           {"pdf", ""},
                       });
}

// The first file covers comment lines, a type without extensions, a '#' field that ends a line's
// extensions, a CR before LF, an existing charset kept, a charset appended after other parameters,
// and a built-in ".pdf" replaced. It also covers malformed types skipped, and a last line with
// leading blanks and no final newline.
TEST(MediaTypes, ReadsFilesInOrderSkippingWhatIsMalformed) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("mime.types"),
                     "# comment line\n"
                     "#text/x-hidden hidden\n"
                     "application/x-lonely\n"
                     "application/x-foo\tfoo  FOO2 # bar\n"
                     "text/x-note note\r\n"
                     "text/x-latin;charset=latin1 latin\n"
                     "text/x-param;format=flowed flowed\n"
                     "image/x-photo pdf\n"
                     "nosubtype nosub\n"
                     "bad/ badsub\n"
                     "bad/type;broken badparam\n"
                     "bad/ty\"pe badquote\n"
                     "  application/x-last   last");
  testing::WriteFile(dir.Join("second.types"), "application/x-second foo\n");

  // A missing file and a directory add nothing. second.types comes last, so its "foo" replaces the
  // one from mime.types, while FOO2 keeps its earlier type.
  MediaTypes types(
      {dir.Join("missing.types"), dir.path(), dir.Join("mime.types"), dir.Join("second.types")});
  ExpectLookups(types, {
                           {".foo", "application/x-second"},
                           {".FOO2", "application/x-foo"},
                           {".foo2", "application/x-foo"},
                           {".bar", ""},
                           {".hidden", ""},
                           {".note", "text/x-note; charset=utf-8"},
                           {".latin", "text/x-latin;charset=latin1"},
                           {".flowed", "text/x-param;format=flowed; charset=utf-8"},
                           {".pdf", "image/x-photo"},
                           {".nosub", ""},
                           {".badsub", ""},
                           {".badparam", ""},
                           {".badquote", ""},
                           {".last", "application/x-last"},
                           {".png", "image/png"},
                       });
}

// The 70 KiB line exceeds the 64 KiB limit and ends the reading of the file. ".before" was read
// earlier and stays, while ".after" is never reached.
TEST(MediaTypes, OverlongLineEndsItsFileKeepingEarlierEntries) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("mime.types"), "application/x-before before\n" +
                                                 std::string(70 * 1024, 'z') +
                                                 "\napplication/x-after after\n");
  MediaTypes types({dir.Join("mime.types")});
  EXPECT_EQ(types.Lookup(".before"), "application/x-before");
  EXPECT_EQ(types.Lookup(".after"), "");
}

// Text types keep their first charset, with its case and quotes, and drop any later one, or get
// "charset=utf-8" appended last. Other types lose any charset. A ';' inside quotes does not split
// a parameter, and the empty piece after a trailing ';' is dropped.
TEST(AttachmentContentType, OneCharsetOnTextTypesAndNoneElsewhere) {
  struct Case {
    const char* media_type;
    std::vector<std::string> pieces;
  } cases[] = {
      {"text/csv; charset=utf-8", {"text/csv", "charset=utf-8"}},
      {"text/x-latin;charset=latin1", {"text/x-latin", "charset=latin1"}},
      {"text/plain", {"text/plain", "charset=utf-8"}},
      {"TEXT/Plain;Charset=\"us-ascii\";charset=utf-8", {"TEXT/Plain", "Charset=\"us-ascii\""}},
      {"text/x-param;format=flowed; charset=utf-8", {"text/x-param", "format=flowed", "charset=utf-8"}},
      {"text/x-q; name=\"a;charset=b\"", {"text/x-q", "name=\"a;charset=b\"", "charset=utf-8"}},
      {"application/pdf", {"application/pdf"}},
      {"application/json; charset=utf-8", {"application/json"}},
      {"image/svg+xml;charset=utf-8;x=1;", {"image/svg+xml", "x=1"}},
      {"application/octet-stream", {"application/octet-stream"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media_type);
    EXPECT_EQ(attachmentContentType(c.media_type), c.pieces);
  }
}

}  // namespace
}  // namespace larkpost::mime
