// SMTP replies (RFC 5321 section 4.2): reading one complete reply, single- or
// multi-line, from a source of lines, and checking its code.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/redact.h"
#include "base/result.h"
#include "base/status.h"

namespace larkpost::smtp {

/// One reply: its code (100..999) and its text, the lines after the first
/// joined by LF.
struct Reply {
  int code = 0;
  /// The text with the reader's secrets cut out: what errors and the log
  /// show.
  std::string text;
  /// The text as the server sent it, for reading the protocol (EHLO
  /// keywords, AUTH challenges) and never for showing.
  std::string raw;
};

/// A source of reply lines.
class LineReader {
 public:
  virtual ~LineReader() = default;
  /// The next line, without its LF and without a CR just before the LF.
  /// Fails on a transport failure or when the peer closed the stream.
  virtual base::Result<std::string> ReadLine() = 0;
};

/// What a step accepts, as in ReadReply's `expect`.
inline constexpr int kAnyCode = 0;

/// The most reply text (all lines together) ReadReply takes in; a longer reply
/// fails, so a hostile server cannot exhaust our memory.
inline constexpr size_t kMaxReplySize = 1 << 20;

/// Reads one complete reply from `lines`. `expect` is 0 (any code accepted),
/// a two-digit number (the code's first two digits must equal it, as 25 for
/// 250..259) or a three-digit code (the code must equal it). The whole reply
/// is read before the code is checked.
/// A line may be a bare code: "250" alone is a last line with empty text.
/// Fails with the source's failure; "short response: <line>" when the first
/// line is shorter than three characters or its fourth is neither a blank nor
/// "-"; "invalid response code: <line>" when its first three characters are
/// not a decimal number of at least 100; "reply too long" beyond
/// kMaxReplySize; and with ReplyError(reply) when the code is not accepted.
/// Each of `secrets` that the server's text holds, also split over the
/// reply's lines, is replaced by base::kRedacted in `text` and in every
/// failure; `raw` keeps the text as it came.
base::Result<Reply> ReadReply(LineReader& lines, int expect,
                              std::span<const std::string> secrets = {});

/// What stands between the lines of a reply in an error text.
inline constexpr std::string_view kReplyLineJoin = base::kLineJoin;

/// The error "%03d %s" with the reply's code and whole text, its lines
/// joined by kReplyLineJoin; the code alone when the text is empty (a bare
/// code). A 4xx reply is of kind kTransient: RFC 5321 section 4.2.1 calls it
/// a transient negative completion, which may succeed when tried again.
base::Status ReplyError(const Reply& reply);

}  // namespace larkpost::smtp
