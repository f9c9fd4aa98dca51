// DescribeJsonParseError: a syntax error of the JSON parser, in our words.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace larkpost::config {

/// A place in a text; both count from 1.
struct SourcePosition {
  int64_t line = 1;
  int64_t column = 1;
};

/// What nlohmann's SAX parser reports through parse_error, plus what the
/// decoder knows about the structure read so far.
struct JsonParseError {
  int64_t position = 0;        // bytes read, the failing one (or the end of file) included
  std::string last_token;      // the token, or part of it, read last; control bytes as <U+XXXX>
  std::string what;            // the parser's own message, used only to tell the cause
  bool out_of_range = false;   // a number too large for a double
  bool value_started = false;  // the first value had begun
  char innermost = '\0';       // '{' or '[' of the innermost unclosed container, or '\0'
};

/// Turns a byte offset (from 0) into a line and column.
using LocateFn = std::function<SourcePosition(int64_t offset)>;

/// "syntax error at line L, column C: <what was found>[; expected <what>]
/// [ (<hint>)]". The place is the start of an out-of-place token, or the
/// byte at fault inside a token that could not be read (or the end of the
/// file). What was found is one of JSON's own tokens ('{', ',', 'true' ...)
/// or is named by its kind ("string", "number", "unquoted word"): no text of
/// the file is shown, as it may be a password written in the wrong place.
/// Never copies the parser's own message.
std::string DescribeJsonParseError(const JsonParseError& error, const LocateFn& locate);

}  // namespace larkpost::config
