// Tests of the media type table: the built-in entries, mime.types parsing, lookup.

#include "mime/media_types.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.h"

namespace larkpost::mime {
namespace {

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

TEST(MediaTypes, BuiltInTableExactThenLowerCase) {
  MediaTypes types({});
  ExpectLookups(types, {
                           {".pdf", "application/pdf"},
                           {".PDF", "application/pdf"},
                           {".Html", "text/html; charset=utf-8"},
                           {".css", "text/css; charset=utf-8"},
                           {".svg", "image/svg+xml"},
                           {".gz", ""},
                           {".", ""},
                           {"", ""},
                           {"pdf", ""},
                       });
}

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

TEST(MediaTypes, OverlongLineEndsItsFileKeepingEarlierEntries) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("mime.types"), "application/x-before before\n" +
                                                 std::string(70 * 1024, 'z') +
                                                 "\napplication/x-after after\n");
  MediaTypes types({dir.Join("mime.types")});
  EXPECT_EQ(types.Lookup(".before"), "application/x-before");
  EXPECT_EQ(types.Lookup(".after"), "");
}

}  // namespace
}  // namespace larkpost::mime
