// Fuzz target: Base64LineWriter. Any bytes, written in pieces the fuzzer
// chooses, must give lines of exactly 76 characters but the last (4 to 76, a
// multiple of 4), separated by CR LF with none after the last, only the
// standard alphabet with '=' padding at the very end, and decode, with the
// strict decoder below (not the production one), back to the input. Every
// line kernel the processor runs must give the same text as the portable one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/fuzz_check.h"
#include "fuzz/pieces.h"
#include "mime/base64.h"
#include "mime/base64_lines.h"

namespace larkpost::fuzz {
namespace {

constexpr size_t kLine = 76;

// The value of each alphabet character, -1 for anything else.
std::array<int, 256> MakeValues() {
  std::array<int, 256> values;
  values.fill(-1);
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  return values;
}

// Splits `text` at CR LF, checks the line layout, and returns the lines
// joined. Aborts on a violation.
std::string JoinLines(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t crlf = text.find("\r\n", pos);
    const std::string_view line =
        text.substr(pos, crlf == std::string_view::npos ? crlf : crlf - pos);
    if (crlf == std::string_view::npos) {
      FUZZ_CHECK(!line.empty() && line.size() <= kLine && line.size() % 4 == 0,
                 fmt::format("last line of {} characters", line.size()));
      joined.append(line);
      return joined;
    }
    FUZZ_CHECK(line.size() == kLine, fmt::format("inner line of {} characters", line.size()));
    joined.append(line);
    pos = crlf + 2;
  }
}

// Decodes padded base64 with no line breaks, insisting on the canonical form:
// padding only at the end and zero bits in the unused part of the last
// character. Aborts on a violation.
std::string DecodeStrict(std::string_view text) {
  static const std::array<int, 256> kValues = MakeValues();
  FUZZ_CHECK(text.size() % 4 == 0, "length not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        FUZZ_CHECK(last && j >= 2, fmt::format("'=' at offset {}", i + j));
        ++pad;
        v[j] = 0;
        continue;
      }
      FUZZ_CHECK(pad == 0, "character after padding");
      v[j] = kValues[static_cast<unsigned char>(c)];
      FUZZ_CHECK(v[j] >= 0,
                 fmt::format("byte 0x{:02x} outside the alphabet", static_cast<unsigned char>(c)));
    }
    const uint32_t group = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(group >> 16);
    if (pad < 2) out += static_cast<char>(group >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(group & 0xFF);
    if (pad == 1) FUZZ_CHECK((group & 0xFF) == 0, "non-zero bits before the padding");
    if (pad == 2) FUZZ_CHECK((group & 0xFFFF) == 0, "non-zero bits before the padding");
  }
  return out;
}

}  // namespace
}  // namespace larkpost::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace larkpost::fuzz;
  using larkpost::base::Status;
  const PiecedInput in = ParsePieced(bytes, size);
  LimitedSink sink(in.sink_fails, in.fail_after);
  larkpost::mime::Base64LineWriter writer(sink, larkpost::mime::Base64Kernel::kScalar);
  Status st;
  for (std::string_view piece : in.Pieces()) {
    st = writer.Write(piece);
    if (!st.ok()) break;
  }
  // After a failure the writer is dropped unclosed, as its contract asks.
  if (st.ok()) st = writer.Close();
  FUZZ_CHECK(st.ok() == !sink.failed, "the writer's result disagrees with its sink");
  if (!st.ok()) return 0;

  const std::string& encoded = sink.text;
  for (larkpost::mime::Base64Kernel kernel : larkpost::mime::SupportedBase64Kernels()) {
    LimitedSink other(false, 0);
    larkpost::mime::Base64LineWriter simd(other, kernel);
    for (std::string_view piece : in.Pieces()) (void)simd.Write(piece);
    (void)simd.Close();
    FUZZ_CHECK(other.text == encoded,
               fmt::format("the {} kernel differs from the portable one",
                           larkpost::mime::Base64KernelName(kernel)));
  }
  if (in.data.empty()) {
    FUZZ_CHECK(encoded.empty() && sink.writes == 0, "output for an empty stream");
    return 0;
  }
  const std::string joined = JoinLines(encoded);
  FUZZ_CHECK(joined.size() == (in.data.size() + 2) / 3 * 4, "wrong encoded length");
  FUZZ_CHECK(DecodeStrict(joined) == in.data, "decoded output differs from the input");
  // The one-line encoder for short texts agrees with the streaming one.
  if (in.data.size() <= 4096) {
    FUZZ_CHECK(larkpost::mime::EncodeBase64(in.data) == joined, "EncodeBase64 differs");
  }
  return 0;
}
