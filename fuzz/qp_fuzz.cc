// Fuzz target: QuotedPrintableWriter. Any bytes, written in pieces the
// fuzzer chooses, must give lines of at most 76 characters made only of what
// quoted-printable allows, escape exactly what must be escaped, and decode,
// with the strict decoder below (independent of the encoder), back to the
// input with every CR LF, lone CR and lone LF made one CR LF.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/fuzz_check.h"
#include "fuzz/pieces.h"
#include "mime/quoted_printable.h"

namespace larkpost::fuzz {
namespace {

constexpr size_t kMaxLine = 76;

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// What the encoder copies as it is (a blank only where no hard break or the
// end of the text follows it).
bool IsLiteral(unsigned char c) { return (c >= '!' && c <= '~' && c != '=') || IsBlank(c); }

// The input as the encoder must reproduce it: CR LF, a lone CR and a lone LF
// each become CR LF.
std::string NormalizeBreaks(std::string_view in) {
  // Written through a pointer: per-byte appends dominate the run time of
  // long inputs under the sanitizers.
  std::string out(2 * in.size(), '\0');
  char* o = out.data();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' || in[i] == '\n') {
      *o++ = '\r';
      *o++ = '\n';
      if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      *o++ = in[i];
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

// Decodes `text`, checking every rule of the form on the way: line lengths,
// the character set, escapes, soft and hard breaks, trailing blanks. Aborts
// on the first violation.
std::string DecodeStrict(std::string_view text) {
  std::string out(text.size(), '\0');
  char* o = out.data();
  size_t line_start = 0;
  size_t i = 0;
  auto fail = [&](std::string_view what) {
    FUZZ_CHECK(false,
               fmt::format("{} at output offset {}, line starting at {}", what, i, line_start));
  };
  // A hard break or the end of the text ends a line here: what came before
  // must not be a copied blank.
  auto end_line = [&](size_t end) {
    if (end - line_start > kMaxLine) fail("line longer than 76 characters");
    if (end > line_start && IsBlank(text[end - 1])) fail("copied blank ends a line");
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') fail("CR without LF");
      end_line(i);
      *o++ = '\r';
      *o++ = '\n';
      i += 2;
      line_start = i;
    } else if (c == '\n') {
      fail("LF without CR");
    } else if (c == '=') {
      if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
        // Soft break: the '=' counts in the line's length.
        if (i + 1 - line_start > kMaxLine) fail("line longer than 76 characters");
        i += 3;
        line_start = i;
        continue;
      }
      if (i + 2 >= text.size() || !IsUpperHex(text[i + 1]) || !IsUpperHex(text[i + 2])) {
        fail("'=' not followed by two upper-case hex digits or a line break");
      }
      const auto byte =
          static_cast<unsigned char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2]));
      if (byte == '\r' || byte == '\n') fail("escaped line break");
      if (IsLiteral(byte) && !IsBlank(static_cast<char>(byte))) fail("needless escape");
      if (IsBlank(static_cast<char>(byte))) {
        // An escaped blank only ends a line: a hard break or the end follows.
        const bool line_ends = i + 3 == text.size() || text[i + 3] == '\r';
        if (!line_ends) fail("escaped blank inside a line");
      }
      *o++ = static_cast<char>(byte);
      i += 3;
    } else if (IsLiteral(static_cast<unsigned char>(c))) {
      *o++ = c;
      ++i;
    } else {
      fail(fmt::format("byte 0x{:02x} not allowed", static_cast<unsigned char>(c)));
    }
  }
  end_line(text.size());
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

std::string Encode(const PiecedInput& in, bool* failed, LimitedSink* sink) {
  mime::QuotedPrintableWriter writer(*sink);
  base::Status st;
  for (std::string_view piece : in.Pieces()) {
    st = writer.Write(piece);
    if (!st.ok()) break;
  }
  base::Status closed = writer.Close();
  if (!st.ok()) {
    // After a failure every later call returns it and writes nothing.
    FUZZ_CHECK(!closed.ok() && closed.message() == st.message(), closed.message());
  }
  *failed = !closed.ok();
  return sink->text;
}

}  // namespace
}  // namespace larkpost::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace larkpost::fuzz;
  const PiecedInput in = ParsePieced(bytes, size);
  LimitedSink sink(in.sink_fails, in.fail_after);
  bool failed = false;
  const std::string encoded = Encode(in, &failed, &sink);
  FUZZ_CHECK(failed == sink.failed, "the writer's result disagrees with its sink");
  if (failed) {
    // After its first failure the writer hands the sink nothing more.
    FUZZ_CHECK(sink.writes_after_failure == 0, "the writer wrote on after a failure");
    return 0;
  }
  const std::string decoded = DecodeStrict(encoded);
  FUZZ_CHECK(decoded == NormalizeBreaks(in.data), "decoded output differs from the input");
  return 0;
}
