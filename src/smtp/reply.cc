// Reading and checking SMTP replies, single- and multi-line.

#include "smtp/reply.h"

#include <string_view>

#include <fmt/format.h>

#include "base/text.h"

namespace larkpost::smtp {
namespace {

struct ParsedLine {
  int code = 0;
  bool more = false;  // "-" as fourth character: further lines follow
  std::string_view text;
};

// Parses "ddd text", "ddd-text" or a bare "ddd" (RFC 5321 section 4.2: the
// text is optional, so a code alone is a whole last line). Returns the
// failure text's prefix through `error` when the line does not parse.
bool ParseLine(std::string_view line, ParsedLine& out, const char** error) {
  if (line.size() < 3 || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
    *error = "short response: ";
    return false;
  }
  int code = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') {
      *error = "invalid response code: ";
      return false;
    }
    code = code * 10 + (line[i] - '0');
  }
  if (code < 100) {
    *error = "invalid response code: ";
    return false;
  }
  out.code = code;
  out.more = line.size() > 3 && line[3] == '-';
  out.text = line.size() > 3 ? line.substr(4) : std::string_view();
  return true;
}

bool Accepted(int code, int expect) {
  if (expect >= 100) return code == expect;
  if (expect >= 10) return code / 10 == expect;
  return true;
}

}  // namespace

base::Result<Reply> ReadReply(LineReader& lines, int expect,
                              std::span<const std::string> secrets) {
  auto first = lines.ReadLine();
  if (!first.ok()) return first.error();
  ParsedLine parsed;
  const char* error = nullptr;
  if (!ParseLine(*first, parsed, &error)) {
    return base::Status::Error(error + base::redactSecrets(*first, secrets));
  }

  Reply reply{parsed.code, std::string(parsed.text), {}};
  bool more = parsed.more;
  while (more) {
    auto line = lines.ReadLine();
    if (!line.ok()) return line.error();
    ParsedLine next;
    reply.text += '\n';
    // A line that does not parse, or carries another code, belongs to the
    // text whole, and the reply goes on.
    if (!ParseLine(*line, next, &error) || next.code != reply.code) {
      reply.text += base::TrimEnd(*line, "\r\n");
    } else {
      reply.text += next.text;
      more = next.more;
    }
    if (reply.text.size() > kMaxReplySize) return base::Status::Error("reply too long");
  }
  reply.raw = reply.text;
  if (!secrets.empty()) reply.text = base::redactSecrets(reply.raw, secrets);
  if (!Accepted(reply.code, expect)) return ReplyError(reply);
  return reply;
}

base::Status ReplyError(const Reply& reply) {
  const auto kind = reply.code >= 400 && reply.code < 500 ? base::Status::Kind::kTransient
                                                          : base::Status::Kind::kOther;
  if (reply.text.empty()) return base::Status::Error(fmt::format("{:03d}", reply.code), kind);
  // An error text is one line wherever it goes, the log included.
  std::string text;
  text.reserve(reply.text.size());
  for (char c : reply.text) {
    if (c == '\n') {
      text += kReplyLineJoin;
    } else {
      text.push_back(c);
    }
  }
  return base::Status::Error(fmt::format("{:03d} {}", reply.code, text), kind);
}

}  // namespace larkpost::smtp
