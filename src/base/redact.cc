// Cutting credentials out of error texts, also across reply lines.

#include "base/redact.h"

#include <algorithm>
#include <vector>

namespace larkpost::base {
namespace {

// Marks in `cut` every byte of `text` that lies inside an occurrence of
// `secret`.
void markOccurrences(std::string_view text, std::string_view secret, std::vector<bool>& cut) {
  size_t marked_to = 0;  // occurrences overlap: each byte is marked once
  for (size_t at = text.find(secret); at != std::string_view::npos;
       at = text.find(secret, at + 1)) {
    for (size_t i = std::max(at, marked_to); i < at + secret.size(); ++i) cut[i] = true;
    marked_to = at + secret.size();
  }
}

}  // namespace

std::string redactSecrets(std::string_view text, std::span<const std::string> secrets) {
  // The text with the joins of reply lines taken out, and where each of its
  // bytes stands in `text`.
  std::string joined;
  std::vector<size_t> origin;
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i, kLineJoin.size()) == kLineJoin) {
      i += kLineJoin.size();
    } else if (text[i] == '\n') {
      ++i;
    } else {
      joined.push_back(text[i]);
      origin.push_back(i);
      ++i;
    }
  }

  std::vector<bool> cut(text.size(), false);
  std::vector<bool> cut_joined(joined.size(), false);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    markOccurrences(text, secret, cut);
    markOccurrences(joined, secret, cut_joined);
  }
  // An occurrence in the joined text covers its first to its last byte in
  // `text`, with the joins between them.
  for (size_t j = 0; j < joined.size();) {
    if (!cut_joined[j]) {
      ++j;
      continue;
    }
    size_t end = j;
    while (end < joined.size() && cut_joined[end]) ++end;
    for (size_t i = origin[j]; i <= origin[end - 1]; ++i) cut[i] = true;
    j = end;
  }

  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (!cut[i]) {
      out.push_back(text[i++]);
      continue;
    }
    out += kRedacted;
    while (i < text.size() && cut[i]) ++i;
  }
  return out;
}

}  // namespace larkpost::base
