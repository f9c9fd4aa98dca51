// The line encoders behind Base64LineWriter: one portable (the reference)
// and one per SIMD instruction set, chosen at run time by what the processor
// offers.
#pragma once

#include <cstddef>

#include "mime/base64_lines.h"

namespace larkpost::mime {

/// Encodes `lines` whole lines of kBase64LineInput bytes from `in` into
/// `out`, each line as its kBase64LineLength characters followed by CR LF,
/// so exactly lines * (kBase64LineLength + 2) bytes. Reads nothing outside
/// the lines * kBase64LineInput bytes of `in` and writes nothing outside
/// those output bytes. Every kernel gives the same bytes as kScalar.
/// REQUIRES: `kernel` is one of SupportedBase64Kernels().
void encodeBase64Lines(Base64Kernel kernel, const unsigned char* in, size_t lines, char* out);

/// Encodes the `len` bytes (fewer than kBase64LineInput) of the last line,
/// padded with '=' to a multiple of four characters, without a line end.
/// Returns the end of the output (4 to 76 characters; none for len 0).
char* encodeBase64Tail(const unsigned char* in, size_t len, char* out);

}  // namespace larkpost::mime
