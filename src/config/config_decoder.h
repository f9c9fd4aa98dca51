// DecodeConfig: the configuration file's JSON, decoded into an appConfig.
#pragma once

#include <cstdio>

#include "base/status.h"
#include "config/config.h"

namespace larkpost::config {

/// Decodes one JSON value, read from the current position of `file`, into
/// `*config`, applying each key over what `*config` already holds.
///
/// The format is strict JSON (no comments, no trailing commas, no byte-order
/// mark). The value must be an object, or null, which changes nothing. Keys
/// are matched to the known keys ignoring ASCII letter case; unknown keys are
/// skipped with their whole value. A key given twice is applied twice, in
/// document order, and a section given twice is merged. null leaves a text,
/// flag, number or section unchanged and empties a list; a null list element
/// becomes an empty text.
///
/// Reads bytes one at a time and stops at the end of the value: nothing that
/// follows it is read or examined, so `file` is left right after the value.
///
/// Returns OK, or a description (without any prefix) of the first problem.
/// No description shows any text of a value, which may be a password written
/// into the wrong key:
/// - a read error: "could not read the file: <reason>";
/// - a syntax error, with its line and column, the kind of thing found and,
///   where one is known, what was expected; an empty file or one with only
///   whitespace fails this way too;
/// - else the first value of the wrong kind or range, with its key path
///   (such as smtp.port or mail.to[2]), the kind of value found ("a string",
///   "a number above 65535") and what was expected; a non-empty
///   smtp.helo_name that is not a valid EHLO name counts as such a value
///   ("found a string that contains a blank; expected ..."). Decoding goes on
///   after such a value, so `*config` also holds the good values that come
///   later; the value in error leaves its field unchanged;
/// - or, in the same order, a text holding what its key forbids: a line break
///   (CR or LF) or NUL in smtp.username, mail.from, mail.subject or an
///   address of mail.to, mail.copy or mail.blind_copy, which would add lines
///   to a header or a command ("mail.to[2] contains a line break"); a NUL in
///   a path or name, which the system would cut short there
///   ("files.source contains a NUL byte"). The field keeps its value (a list
///   element stays empty).
/// A syntax error takes precedence over a type error found before it.
/// Last, a password given both ways fails: "smtp.password and
/// smtp.password_file are both set"; then settings that only make sense
/// together (smtp.oauth2, and mail.smime: "mail.smime is set but names
/// neither encrypt_to nor sign_certificate", "mail.smime.sign_certificate is
/// set without sign_key_file" and the other way round). The password file,
/// certificates and keys are not read here.
base::Status DecodeConfig(std::FILE* file, appConfig* config);

}  // namespace larkpost::config
