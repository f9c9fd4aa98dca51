// Base64LineWriter: streaming base64 (RFC 4648, standard alphabet, padded) in
// 76-character lines separated by CR LF, as MIME bodies carry it (RFC 2045
// section 6.8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/writer.h"

namespace larkpost::mime {

/// Input bytes that make one full 76-character line.
inline constexpr size_t kBase64LineInput = 57;
/// Characters of one full line, without its line break.
inline constexpr size_t kBase64LineLength = 76;

/// The ways of encoding whole lines. kScalar is portable C++ and the
/// reference; the others use SIMD instructions (x86-64: SSSE3, AVX2,
/// AVX-512 VBMI; AArch64: Advanced SIMD) and give the same bytes.
enum class Base64Kernel { kScalar, kSsse3, kAvx2, kAvx512Vbmi, kNeon };

/// The kernels this processor (and its operating system) can run, kScalar
/// first and the fastest last. Decided once, at the first call.
std::span<const Base64Kernel> SupportedBase64Kernels();
/// The fastest of SupportedBase64Kernels().
Base64Kernel BestBase64Kernel();
/// "scalar", "ssse3", "avx2", "avx512vbmi" or "neon".
std::string_view Base64KernelName(Base64Kernel kernel);

/// Encodes a stream into `sink`. Lines are separated by CR LF; there is no
/// line break after the last line, and an empty stream writes nothing. Memory
/// stays bounded by the largest single Write. Not thread-safe.
class Base64LineWriter {
 public:
  /// `sink` must outlive the writer. Whole lines are encoded with `kernel`.
  /// REQUIRES: `kernel` is one of SupportedBase64Kernels().
  explicit Base64LineWriter(base::Writer& sink, Base64Kernel kernel = BestBase64Kernel())
      : sink_(sink), kernel_(kernel) {}
  Base64LineWriter(const Base64LineWriter&) = delete;
  Base64LineWriter& operator=(const Base64LineWriter&) = delete;

  /// Encodes `data` after everything written before. The complete lines now
  /// available go to the sink in one Write call; fewer than 57 leftover bytes
  /// are kept for the next call or Close. Returns the sink's failure; after a
  /// failure the output is incomplete and the writer should be dropped.
  base::Status Write(std::string_view data);

  /// Writes the kept bytes as the last line, padded with '=' to a multiple of
  /// four characters, in one Write call (none when nothing is kept). Returns
  /// the sink's failure.
  base::Status Close();

 private:
  /// Makes room for `size` output bytes.
  char* Reserve(size_t size);

  base::Writer& sink_;
  const Base64Kernel kernel_;
  unsigned char carry_[kBase64LineInput];
  size_t carry_len_ = 0;
  bool started_ = false;  // a line has been written: the next one needs CR LF first
  std::unique_ptr<char[]> out_;
  size_t out_capacity_ = 0;
};

/// How many characters Base64LineWriter writes for `input` bytes: four per
/// group of three (the last one padded) and a CR LF between lines of 76.
constexpr uint64_t Base64LinesSize(uint64_t input) {
  if (input == 0) return 0;
  const uint64_t lines = (input + kBase64LineInput - 1) / kBase64LineInput;
  return (input + 2) / 3 * 4 + (lines - 1) * 2;
}

/// The whole of `data` in lines, exactly as Base64LineWriter writes it.
std::string EncodeBase64Lines(std::string_view data, Base64Kernel kernel = BestBase64Kernel());

}  // namespace larkpost::mime
