// Tests of the base64 line writer: line lengths, padding, any cut of the input.

#include "mime/base64_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mime/base64.h"
#include "testing/writers.h"

namespace larkpost::mime {
namespace {

// Every byte value, in an order that is not a simple run.
std::string Bytes(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  size_t start = 0;
  for (size_t crlf; (crlf = text.find("\r\n", start)) != std::string::npos; start = crlf + 2) {
    lines.push_back(text.substr(start, crlf - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

TEST(Base64LineWriter, WritesFullLinesAndAShorterLastOne) {
  for (size_t size : {0, 1, 2, 3, 4, 55, 56, 57, 58, 59, 113, 114, 115, 3000, 3021, 100000}) {
    SCOPED_TRACE(size);
    std::string data = Bytes(size);
    std::string text = EncodeBase64Lines(data);
    EXPECT_EQ(Base64LinesSize(size), text.size());

    std::vector<std::string> lines = SplitLines(text);
    ASSERT_EQ(lines.size(), (size + 56) / 57);
    for (size_t i = 0; i + 1 < lines.size(); ++i) ASSERT_EQ(lines[i].size(), 76u) << "line " << i;
    if (!lines.empty()) {
      EXPECT_GE(lines.back().size(), 4u);
      EXPECT_LE(lines.back().size(), 76u);
      EXPECT_EQ(lines.back().size() % 4, 0u);
    }
    EXPECT_NE(text.substr(text.size() >= 2 ? text.size() - 2 : 0), "\r\n");

    std::string joined;
    for (const std::string& line : lines) joined += line;
    EXPECT_EQ(joined, EncodeBase64(data));
    base::Result<std::string> decoded = DecodeBase64(text);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, data);
  }
}

TEST(Base64LineWriter, KnownLines) {
  EXPECT_EQ(EncodeBase64Lines(""), "");
  EXPECT_EQ(EncodeBase64Lines("f"), "Zg==");
  EXPECT_EQ(EncodeBase64Lines("fo"), "Zm8=");
  EXPECT_EQ(EncodeBase64Lines("foo"), "Zm9v");
  EXPECT_EQ(EncodeBase64Lines(std::string(58, '\xff')), std::string(76, '/') + "\r\n" + "/w==");
}

TEST(Base64LineWriter, PiecesGiveTheSameTextAsOneWrite) {
  std::string data = Bytes(5000);
  std::string whole = EncodeBase64Lines(data);
  for (size_t piece : {1, 2, 7, 56, 57, 58, 113, 1000, 4999}) {
    SCOPED_TRACE(piece);
    testing::StringWriter sink;
    Base64LineWriter writer(sink);
    int calls = 0;
    for (size_t pos = 0; pos < data.size(); pos += piece, ++calls) {
      ASSERT_TRUE(writer.Write(std::string_view(data).substr(pos, piece)).ok());
    }
    ASSERT_TRUE(writer.Close().ok());
    EXPECT_EQ(sink.data, whole);
    // At most one sink write per call, never one per line or byte.
    EXPECT_LE(sink.writes, calls + 1);
  }
}

// The whole of `data` as lines made from the one-line encoder: an encoding
// written independently of every line kernel.
std::string ReferenceLines(const std::string& data) {
  const std::string flat = EncodeBase64(data);
  std::string lines;
  for (size_t pos = 0; pos < flat.size(); pos += kBase64LineLength) {
    if (pos > 0) lines += "\r\n";
    lines += flat.substr(pos, kBase64LineLength);
  }
  return lines;
}

// Random inputs of 0 to 4 KiB, written in random pieces, give every kernel
// this processor runs (the portable one among them) the same text as the
// portable kernel given the whole input at once. Each piece is copied into an
// allocation of its own size, so that a kernel reading before or past its
// input trips AddressSanitizer.
TEST(Base64LineWriter, EveryKernelMatchesTheScalarOneWhateverTheCuts) {
  std::mt19937 random(20261216);
  for (Base64Kernel kernel : SupportedBase64Kernels()) {
    SCOPED_TRACE(Base64KernelName(kernel));
    for (int round = 0; round < 300; ++round) {
      const size_t size = std::uniform_int_distribution<size_t>(0, 4096)(random);
      std::string data(size, '\0');
      for (char& c : data) c = static_cast<char>(random());
      const std::string expected = EncodeBase64Lines(data, Base64Kernel::kScalar);
      if (kernel == Base64Kernel::kScalar) {
        ASSERT_EQ(expected, ReferenceLines(data)) << size;
      }

      testing::StringWriter sink;
      Base64LineWriter writer(sink, kernel);
      int pieces = 0;
      for (size_t pos = 0; pos < size;) {
        // Short pieces as often as long ones: a cut may fall anywhere in a line.
        const size_t most = random() % 2 ? 120 : size;
        const size_t piece =
            std::min(size - pos, std::uniform_int_distribution<size_t>(0, most)(random));
        auto copy = std::make_unique_for_overwrite<char[]>(piece);
        std::memcpy(copy.get(), data.data() + pos, piece);
        ASSERT_TRUE(writer.Write(std::string_view(copy.get(), piece)).ok());
        ++pieces;
        pos += piece;
      }
      ASSERT_TRUE(writer.Close().ok());
      ASSERT_EQ(sink.data, expected) << "size " << size << ", " << pieces << " pieces";
    }
  }
}

TEST(Base64LineWriter, ReturnsTheSinkFailure) {
  testing::FailingWriter sink("broken pipe");
  Base64LineWriter writer(sink);
  EXPECT_TRUE(writer.Write("short").ok());  // kept, nothing written yet
  EXPECT_EQ(writer.Close().message(), "broken pipe");

  Base64LineWriter lines(sink);
  EXPECT_EQ(lines.Write(Bytes(200)).message(), "broken pipe");
}

}  // namespace
}  // namespace larkpost::mime
