// Mailbox: one address as people write it in the configuration ("a@example.com",
// "Anna A. <anna@example.com>", "\"Last, First\" <x@bücher.example>"), parsed
// into its display name, local part and domain (RFC 5322 section 3.4), with
// the domain in its IDNA A-label form (UTS #46).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace larkpost::mime {

struct Mailbox {
  /// The display name as a reader shows it: quoted-strings unquoted, runs of
  /// blanks between words made one blank; empty when there is none.
  std::string display_name;
  /// The local part's content, UTF-8, without quotes or backslashes.
  std::string local_part;
  /// ASCII: a domain of A-labels, or an address literal such as
  /// "[192.0.2.1]"; empty for a bare local part ("postmaster").
  std::string domain;

  /// The bare address for the envelope and the header: the local part as a
  /// dot-atom when it is one, else as a quoted-string; then "@" and the
  /// domain when there is one.
  std::string address() const;
  /// True when the local part is not ASCII: the address can go only where
  /// SMTPUTF8 (RFC 6531) and UTF-8 headers (RFC 6532) are allowed.
  bool needsSmtpUtf8() const;
};

/// `text` as a quoted-string: in double quotes, with a backslash before '"'
/// and '\\' only.
std::string QuotedString(std::string_view text);

/// True when `name` is words of atext (non-ASCII bytes counting as atext)
/// separated by single blanks: a display name that needs no quotes.
bool IsAtomPhrase(std::string_view name);

/// Parses `text` as one mailbox: a bare address ("a@example.com", or a bare
/// local part), or an optional display name (words, quoted-strings and
/// periods, UTF-8 allowed) followed by "<bare address>". Blanks around the whole
/// and between the parts are allowed; comments are not. A non-ASCII domain is
/// converted to A-labels.
/// Fails, in texts that never show the value and that read after a key
/// ("mail.to[2] is not one address"), with:
/// - "is not one address": empty, an unclosed '<' or quote, "<>", two
///   addresses, a blank, comma or other special character where none may
///   stand, bytes that are not UTF-8 or control characters;
/// - "has a domain that is not a valid domain name (cause)": an empty label,
///   a label or domain too long, a character no host name has, or a
///   non-ASCII domain that IDNA refuses (libidn2's reason).
base::Result<Mailbox> ParseMailbox(std::string_view text);

}  // namespace larkpost::mime
