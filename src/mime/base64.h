// Base64 (RFC 4648, standard alphabet, padded) for short texts.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace larkpost::mime {

/// The base64 form of `data`, on one line.
std::string EncodeBase64(std::string_view data);

/// Decodes padded standard base64. Fails with
/// "illegal base64 data at input byte N" (N the offset where decoding stopped)
/// on a character outside the alphabet, bad padding or a cut-off group.
/// CR and LF are skipped.
base::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace larkpost::mime
