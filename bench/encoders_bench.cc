// Throughput of the attachment and body encoders, into a sink that keeps
// nothing. Run a Release build: build/bench/encoders_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "mime/base64_lines.h"
#include "mime/quoted_printable.h"

namespace larkpost::mime {
namespace {

class DiscardWriter final : public base::Writer {
 public:
  base::Status Write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    bytes += data.size();
    return base::Status::OK();
  }
  size_t bytes = 0;
};

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

std::string Repeat(std::string_view piece, size_t size) {
  std::string out;
  out.reserve(size + piece.size());
  while (out.size() < size) out += piece;
  return out;
}

constexpr size_t kInput = 8 << 20;
// The chunk size the composition reads attachments in.
constexpr size_t kChunk = kBase64LineInput * 2300;

// An attachment: 8 MiB of random bytes in composition-sized chunks, with
// each line kernel (the first argument: a Base64Kernel; kernels this
// processor lacks are skipped).
void BM_Base64Lines(benchmark::State& state) {
  const auto kernel = static_cast<Base64Kernel>(state.range(0));
  const std::span<const Base64Kernel> supported = SupportedBase64Kernels();
  if (std::find(supported.begin(), supported.end(), kernel) == supported.end()) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  state.SetLabel(std::string(Base64KernelName(kernel)));
  const std::string data = RandomBytes(kInput);
  const size_t chunk = static_cast<size_t>(state.range(1));
  for (auto _ : state) {
    DiscardWriter sink;
    Base64LineWriter encoder(sink, kernel);
    for (size_t pos = 0; pos < data.size(); pos += chunk) {
      (void)encoder.Write(std::string_view(data).substr(pos, chunk));
    }
    (void)encoder.Close();
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Base64Lines)
    ->ArgsProduct({{static_cast<int>(Base64Kernel::kScalar), static_cast<int>(Base64Kernel::kSsse3),
                    static_cast<int>(Base64Kernel::kAvx2),
                    static_cast<int>(Base64Kernel::kAvx512Vbmi),
                    static_cast<int>(Base64Kernel::kNeon)},
                   {kChunk, 4096}})
    ->ArgNames({"kernel", "chunk"});

void QuotedPrintable(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    DiscardWriter sink;
    QuotedPrintableWriter encoder(sink);
    (void)encoder.Write(body);
    (void)encoder.Close();
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// A plain ASCII letter with short lines and one long paragraph.
void BM_QuotedPrintableAscii(benchmark::State& state) {
  QuotedPrintable(state,
                  Repeat("Dear operator,\nthe nightly export finished; the files are attached. "
                         "Totals: 1234 rows, 56 rejected (see report), checksum = 0x1f2e.\n\n",
                         kInput));
}
BENCHMARK(BM_QuotedPrintableAscii);

// Mostly non-ASCII UTF-8: nearly every byte becomes an escape.
void BM_QuotedPrintableUtf8(benchmark::State& state) {
  QuotedPrintable(state,
                  Repeat("Ежедневный отчёт готов — файлы во вложении. Größe: 12 МБ.\n", kInput));
}
BENCHMARK(BM_QuotedPrintableUtf8);

// Arbitrary bytes: the worst case.
void BM_QuotedPrintableBinary(benchmark::State& state) {
  QuotedPrintable(state, RandomBytes(kInput));
}
BENCHMARK(BM_QuotedPrintableBinary);

}  // namespace
}  // namespace larkpost::mime
