// Whole base64 lines (57 bytes in, 76 characters and CR LF out) with the
// portable encoder and with SIMD instructions, and the choice among them.
//
// The SIMD kernels encode blocks of three-byte groups at fixed places of a
// line. 57 bytes are 19 groups, which no block size divides, so the last
// block of a line starts earlier and overlaps the one before it: the
// overlapping characters are computed twice, alike. Loads stay inside the
// line's 57 bytes, so nothing past the input (or before it) is ever read.
// Each kernel is compiled for its instruction set alone (a target attribute)
// and is only called once the processor is known to run it.

#include "mime/base64_kernels.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace larkpost::mime {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineOut = kBase64LineLength + 2;

inline void putLineEnd(char* out) { std::memcpy(out + kBase64LineLength, "\r\n", 2); }

// --- Portable ------------------------------------------------------------

// Every 12-bit value as its two base64 characters, so one lookup yields two
// output bytes: a 3-byte group takes two lookups.
using Pair = std::array<char, 2>;
constexpr std::array<Pair, 4096> MakePairs() {
  std::array<Pair, 4096> pairs{};
  for (size_t v = 0; v < pairs.size(); ++v) pairs[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return pairs;
}
constexpr auto kPairs = MakePairs();

inline void putPair(char* out, uint64_t v) { std::memcpy(out, kPairs[v & 0xFFF].data(), 2); }

inline uint64_t loadBigEndian64(const unsigned char* in) {
  uint64_t v;
  std::memcpy(&v, in, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// 57 input bytes -> 76 characters. Six bytes per step from one 8-byte load;
// the last load reads bytes 48 to 55, so nothing past the 57 bytes is read.
inline void lineScalar(const unsigned char* in, char* out) {
  for (int step = 0; step < 9; ++step, in += 6, out += 8) {
    uint64_t v = loadBigEndian64(in);
    putPair(out, v >> 52);
    putPair(out + 2, v >> 40);
    putPair(out + 4, v >> 28);
    putPair(out + 6, v >> 16);
  }
  uint64_t v = uint64_t{in[0]} << 16 | uint64_t{in[1]} << 8 | in[2];
  putPair(out, v >> 12);
  putPair(out + 2, v);
}

void linesScalar(const unsigned char* in, size_t lines, char* out) {
  for (; lines > 0; --lines, in += kBase64LineInput, out += kLineOut) {
    lineScalar(in, out);
    putLineEnd(out);
  }
}

#if defined(__x86_64__)
// --- x86-64: SSSE3 and AVX2 ----------------------------------------------
//
// W. Muła and D. Lemire, "Faster Base64 Encoding and Decoding Using AVX2
// Instructions" (2018): a byte shuffle puts each group b0 b1 b2 into a
// 32-bit lane as b1 b0 b2 b1; two multiplications move the four sextets to
// the low bits of the lane's four bytes; a 16-entry table of offsets, indexed
// by a range code of each sextet, turns sextets into characters.

#define LARKPOST_TARGET(isa) __attribute__((target(isa)))

// Shuffle indices for a block of four groups: at the start of the 16 loaded
// bytes, or 4 bytes into them (the block then ends where the load ends).
#define LARKPOST_GROUPS_AT(o)                                                               \
  1 + (o), 0 + (o), 2 + (o), 1 + (o), 4 + (o), 3 + (o), 5 + (o), 4 + (o), 7 + (o), 6 + (o), \
      8 + (o), 7 + (o), 10 + (o), 9 + (o), 11 + (o), 10 + (o)
// Per range code: 0 for sextets 26 to 51, 1 to 10 for 52 to 61, 11 for 62, 12
// for 63, 13 for 0 to 25; the offset that makes the character.
#define LARKPOST_OFFSETS                                                                    \
  'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, \
      '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0

LARKPOST_TARGET("ssse3")
inline __m128i encodeBlock(__m128i groups) {
  const __m128i high = _mm_mulhi_epu16(_mm_and_si128(groups, _mm_set1_epi32(0x0fc0fc00)),
                                       _mm_set1_epi32(0x04000040));
  const __m128i low = _mm_mullo_epi16(_mm_and_si128(groups, _mm_set1_epi32(0x003f03f0)),
                                      _mm_set1_epi32(0x01000010));
  const __m128i sextets = _mm_or_si128(high, low);
  __m128i code = _mm_subs_epu8(sextets, _mm_set1_epi8(51));
  const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), sextets);
  code = _mm_or_si128(code, _mm_and_si128(upper, _mm_set1_epi8(13)));
  const __m128i offsets = _mm_setr_epi8(LARKPOST_OFFSETS);
  return _mm_add_epi8(_mm_shuffle_epi8(offsets, code), sextets);
}

LARKPOST_TARGET("ssse3")
inline void blockSsse3(const unsigned char* load, __m128i order, char* out) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(load));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), encodeBlock(_mm_shuffle_epi8(bytes, order)));
}

// Blocks of 12 bytes at 0, 12, 24, 36 and 45 (overlapping the one before).
LARKPOST_TARGET("ssse3")
void linesSsse3(const unsigned char* in, size_t lines, char* out) {
  const __m128i at_start = _mm_setr_epi8(LARKPOST_GROUPS_AT(0));
  const __m128i at_end = _mm_setr_epi8(LARKPOST_GROUPS_AT(4));
  for (; lines > 0; --lines, in += kBase64LineInput, out += kLineOut) {
    blockSsse3(in, at_start, out);
    blockSsse3(in + 8, at_end, out + 16);
    blockSsse3(in + 20, at_end, out + 32);
    blockSsse3(in + 32, at_end, out + 48);
    blockSsse3(in + 41, at_end, out + 60);
    putLineEnd(out);
  }
}

LARKPOST_TARGET("avx2")
inline __m256i encodeBlocks(__m256i groups) {
  const __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(groups, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
  const __m256i low = _mm256_mullo_epi16(_mm256_and_si256(groups, _mm256_set1_epi32(0x003f03f0)),
                                         _mm256_set1_epi32(0x01000010));
  const __m256i sextets = _mm256_or_si256(high, low);
  __m256i code = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
  const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), sextets);
  code = _mm256_or_si256(code, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
  const __m256i offsets = _mm256_setr_epi8(LARKPOST_OFFSETS, LARKPOST_OFFSETS);
  return _mm256_add_epi8(_mm256_shuffle_epi8(offsets, code), sextets);
}

// Two blocks of four groups, from two loads of 16 bytes, into 32 characters.
LARKPOST_TARGET("avx2")
inline void blocksAvx2(const unsigned char* low_load, const unsigned char* high_load, __m256i order,
                       char* out) {
  const __m256i bytes = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low_load))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high_load)), 1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      encodeBlocks(_mm256_shuffle_epi8(bytes, order)));
}

// Pairs of blocks at 0 and 12, 24 and 36, 33 and 45 (overlapping the pair
// before).
LARKPOST_TARGET("avx2")
void linesAvx2(const unsigned char* in, size_t lines, char* out) {
  const __m256i first = _mm256_setr_epi8(LARKPOST_GROUPS_AT(0), LARKPOST_GROUPS_AT(4));
  const __m256i rest = _mm256_setr_epi8(LARKPOST_GROUPS_AT(4), LARKPOST_GROUPS_AT(4));
  for (; lines > 0; --lines, in += kBase64LineInput, out += kLineOut) {
    blocksAvx2(in, in + 8, first, out);
    blocksAvx2(in + 20, in + 32, rest, out + 32);
    blocksAvx2(in + 29, in + 41, rest, out + 44);
    putLineEnd(out);
  }
}

// --- x86-64: AVX-512 VBMI ------------------------------------------------
//
// One byte permutation spreads 16 groups over the sixteen 32-bit lanes (as
// b1 b0 b2 b1), one multishift picks each sextet's bits into a byte, and a
// second permutation looks the sextets up in the alphabet.

#define LARKPOST_AVX512 "avx512f,avx512bw,avx512vbmi"

// g++ 12 takes the undefined vectors inside its own permutation intrinsics
// for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

LARKPOST_TARGET(LARKPOST_AVX512)
inline void blockAvx512(const unsigned char* in, char* out, __m512i order, __m512i shifts,
                        __m512i alphabet) {
  // Only the 48 bytes of the 16 groups are loaded; the masked-off bytes are
  // never read.
  const __m512i bytes = _mm512_maskz_loadu_epi8((uint64_t{1} << 48) - 1, in);
  const __m512i sextets =
      _mm512_multishift_epi64_epi8(shifts, _mm512_permutexvar_epi8(order, bytes));
  _mm512_storeu_si512(out, _mm512_permutexvar_epi8(sextets, alphabet));
}

// Blocks of 48 bytes at 0 and 9 (overlapping the first).
LARKPOST_TARGET(LARKPOST_AVX512)
void linesAvx512Vbmi(const unsigned char* in, size_t lines, char* out) {
  const __m512i order =
      _mm512_setr_epi32(0x01020001, 0x04050304, 0x07080607, 0x0a0b090a, 0x0d0e0c0d, 0x10110f10,
                        0x13141213, 0x16171516, 0x191a1819, 0x1c1d1b1c, 0x1f201e1f, 0x22232122,
                        0x25262425, 0x28292728, 0x2b2c2a2b, 0x2e2f2d2e);
  // Within each 32-bit lane b1 b0 b2 b1 (lowest byte first), the sextets
  // start at bits 10, 4, 22 and 16.
  const __m512i shifts = _mm512_set1_epi64(0x3036242a1016040a);
  const __m512i alphabet = _mm512_loadu_si512(kAlphabet);
  for (; lines > 0; --lines, in += kBase64LineInput, out += kLineOut) {
    blockAvx512(in, out, order, shifts, alphabet);
    blockAvx512(in + 9, out + 12, order, shifts, alphabet);
    putLineEnd(out);
  }
}

#pragma GCC diagnostic pop

std::vector<Base64Kernel> detectKernels() {
  std::vector<Base64Kernel> kernels{Base64Kernel::kScalar};
  // These checks include the operating system's support for the wider
  // registers (XGETBV), not only the processor's.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("ssse3")) kernels.push_back(Base64Kernel::kSsse3);
  if (__builtin_cpu_supports("avx2")) kernels.push_back(Base64Kernel::kAvx2);
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi")) {
    kernels.push_back(Base64Kernel::kAvx512Vbmi);
  }
  return kernels;
}

#elif defined(__aarch64__)
// --- AArch64: Advanced SIMD ----------------------------------------------
//
// Advanced SIMD is part of every AArch64 processor. A structured load splits
// 16 groups into their first, second and third bytes; shifts make the four
// sextets; a 64-byte table lookup gives the characters; a structured store
// interleaves them.

inline void blockNeon(const unsigned char* in, char* out, const uint8x16x4_t& alphabet) {
  const uint8x16x3_t bytes = vld3q_u8(in);
  const uint8x16_t low6 = vdupq_n_u8(0x3f);
  uint8x16x4_t sextets;
  sextets.val[0] = vshrq_n_u8(bytes.val[0], 2);
  sextets.val[1] =
      vandq_u8(vorrq_u8(vshrq_n_u8(bytes.val[1], 4), vshlq_n_u8(bytes.val[0], 4)), low6);
  sextets.val[2] =
      vandq_u8(vorrq_u8(vshrq_n_u8(bytes.val[2], 6), vshlq_n_u8(bytes.val[1], 2)), low6);
  sextets.val[3] = vandq_u8(bytes.val[2], low6);
  for (uint8x16_t& v : sextets.val) v = vqtbl4q_u8(alphabet, v);
  vst4q_u8(reinterpret_cast<uint8_t*>(out), sextets);
}

// Blocks of 48 bytes at 0 and 9 (overlapping the first).
void linesNeon(const unsigned char* in, size_t lines, char* out) {
  const uint8x16x4_t alphabet = vld1q_u8_x4(reinterpret_cast<const uint8_t*>(kAlphabet));
  for (; lines > 0; --lines, in += kBase64LineInput, out += kLineOut) {
    blockNeon(in, out, alphabet);
    blockNeon(in + 9, out + 12, alphabet);
    putLineEnd(out);
  }
}

std::vector<Base64Kernel> detectKernels() { return {Base64Kernel::kScalar, Base64Kernel::kNeon}; }

#else
std::vector<Base64Kernel> detectKernels() { return {Base64Kernel::kScalar}; }
#endif

}  // namespace

std::span<const Base64Kernel> SupportedBase64Kernels() {
  static const std::vector<Base64Kernel> kKernels = detectKernels();
  return kKernels;
}

Base64Kernel BestBase64Kernel() { return SupportedBase64Kernels().back(); }

std::string_view Base64KernelName(Base64Kernel kernel) {
  switch (kernel) {
    case Base64Kernel::kScalar:
      return "scalar";
    case Base64Kernel::kSsse3:
      return "ssse3";
    case Base64Kernel::kAvx2:
      return "avx2";
    case Base64Kernel::kAvx512Vbmi:
      return "avx512vbmi";
    case Base64Kernel::kNeon:
      return "neon";
  }
  return "unknown";
}

void encodeBase64Lines(Base64Kernel kernel, const unsigned char* in, size_t lines, char* out) {
  switch (kernel) {
#if defined(__x86_64__)
    case Base64Kernel::kSsse3:
      return linesSsse3(in, lines, out);
    case Base64Kernel::kAvx2:
      return linesAvx2(in, lines, out);
    case Base64Kernel::kAvx512Vbmi:
      return linesAvx512Vbmi(in, lines, out);
#elif defined(__aarch64__)
    case Base64Kernel::kNeon:
      return linesNeon(in, lines, out);
#endif
    default:
      return linesScalar(in, lines, out);
  }
}

char* encodeBase64Tail(const unsigned char* in, size_t len, char* out) {
  size_t i = 0;
  for (; i + 3 <= len; i += 3, out += 4) {
    uint64_t v = uint64_t{in[i]} << 16 | uint64_t{in[i + 1]} << 8 | in[i + 2];
    putPair(out, v >> 12);
    putPair(out + 2, v);
  }
  size_t rest = len - i;
  if (rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16 | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
  return out;
}

}  // namespace larkpost::mime
