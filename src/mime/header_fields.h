// Header fields that mail readers parse as they were meant: address lists
// (RFC 5322 section 3.4), subjects as RFC 2047 encoded-words when they are not
// plain ASCII, attachment file names as RFC 2045 quoted-strings or RFC 2231
// parameter values, and parameter lists, all folded (RFC 5322 section 2.2.3)
// so that lines stay within 78 characters where they can and never pass 998.
// Every field ends with CR LF and holds no other CR or LF.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "mime/address.h"

namespace larkpost::mime {

/// The line length a header line keeps to where it can, and the most it may
/// ever hold; neither counts the CR LF (RFC 5322 section 2.1.1).
inline constexpr size_t kHeaderLineGoal = 78;
inline constexpr size_t kHeaderLineLimit = 998;

/// "Subject: <subject>\r\n". Printable ASCII (blank to '~') that holds no
/// "=?" and neither begins nor ends with a blank is written as it is, folded before a blank wherever a line would
/// otherwise pass 78 characters. Any other subject (non-ASCII, control
/// characters, text that looks like an encoded-word, blanks at either end
/// that a reader or a transport would drop, or a run without blanks
/// too long for 998) is written whole as UTF-8 encoded-words, Q or B,
/// whichever is shorter, one per line of at most 76 characters; a UTF-8
/// character is never split between two words. Bytes that are not UTF-8 are
/// encoded one by one, as they are.
std::string subjectField(std::string_view subject);

/// "<name>: " and `mailboxes` joined by ", ", each as its bare address alone
/// when it has no display name, else as the name and "<bare address>". The name
/// goes as atoms when it is words of atext, as a quoted-string when it is
/// other printable ASCII, and as RFC 2047 encoded-words otherwise (not
/// ASCII, control characters, "=?", or a run without single blanks too long
/// for a line of 998). Folded between words (also at single
/// blanks inside a quoted-string), between encoded-words and after commas
/// wherever a line would otherwise pass 78 characters (76 for a line with
/// an encoded-word), never right after the colon. For no mailbox, the
/// empty group "<name>: undisclosed-recipients:;\r\n".
std::string mailboxListField(std::string_view name, std::span<const Mailbox> mailboxes);

/// "Content-Disposition: attachment; filename=...\r\n" for `file_name`, any
/// bytes. Printable ASCII that holds no "=?" and fits one line is an RFC 2045 quoted-string
/// (a backslash before '"' and '\'); anything else is RFC 2231's
/// filename*=UTF-8''<percent-encoded bytes>, split into numbered sections
/// (filename*0*=, filename*1*= ...) when one line cannot hold it, never
/// inside a UTF-8 character. The parameter goes on a line of its own when
/// the first line cannot hold it.
std::string attachmentDispositionField(std::string_view file_name);

/// "Content-Type: " and `pieces` (type/subtype, then "attribute=value"
/// parameters) joined by "; ", folded after a semicolon wherever a line
/// would otherwise pass 78 characters. The type stays on the first line,
/// also when it makes that line longer than 78
/// (application/vnd.openxmlformats-officedocument.presentationml.presentation).
std::string contentTypeField(std::span<const std::string> pieces);

}  // namespace larkpost::mime
