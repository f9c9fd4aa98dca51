// Private names: the names beginning with ".larkpost-", which belong to the
// tool in the source folder and in destinations. A file being handled is
// taken out of the folder's name space under one, and a copy across file
// systems is written under one before it takes its final name; a run that
// was killed leaves them behind for the next run to finish.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larkpost::run {

inline constexpr std::string_view kReservedPrefix = ".larkpost-";

/// True for a name that begins with ".larkpost-": never listed, matched,
/// mailed or shown, and never the target of a rename or move.
bool isReservedName(std::string_view name);

/// A new token: 16 lowercase hex digits, drawn at random (getrandom), which
/// ties a recorded file to its private names.
std::string newToken();

/// The token `offset` places after `first` (a token newToken drew), as 16
/// lowercase hex digits, wrapping around: the tokens of many files from one
/// draw, so that none needs to be kept per file.
std::string tokenAfter(std::string_view first, uint64_t offset);

/// The token of a record line that carries none (the record's first
/// format): 16 hex digits of a digest of the line's text, the same on every
/// reading.
std::string tokenOfText(std::string_view text);

/// The private name of the file `name` while it is handled:
/// ".larkpost-<token>-<name>" when that fits in a file name (255 bytes), so
/// the file's own name can be told from the private one alone; else
/// ".larkpost-<token>.handling", and only the record tells it.
std::string handlingName(std::string_view token, std::string_view name);

/// The temporary name of a copy across file systems: ".larkpost-<token>.tmp".
std::string copyName(std::string_view token);

/// What a reserved name says of itself.
struct privateName {
  enum class Kind {
    kHandling,  // a file taken out to be handled
    kCopy,      // a temporary copy
    kOther,     // a reserved name of another form (an older version's, say)
  };
  Kind kind = Kind::kOther;
  std::string token;  // empty for kOther
  std::string name;   // the file's own name, when a kHandling name carries it
};

/// Reads a reserved name. REQUIRES: isReservedName(name).
privateName parsePrivateName(std::string_view name);

}  // namespace larkpost::run
