// The texts of JSON syntax errors: line, column and what was found, never
// the text of a value.
#include "config/json_parse_error.h"

#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace larkpost::config {
namespace {

// The parts of nlohmann's message "... syntax error while parsing <context> -
// <reason>[; expected <token name>]", where <reason> is "unexpected <token
// name>" for a whole token out of place, or "<lexer error>; last read:
// '<token>'" for a token that could not be read.
struct ParserMessage {
  std::string_view context;      // "value", "object key", "object separator", "object", "array"
  std::string_view found;        // the parser's name for a whole token out of place
  std::string_view lexer_error;  // the lexer's complaint about a token it could not read
  std::string_view expected;     // the parser's name for what it wanted; may be empty
};

std::optional<ParserMessage> SplitParserMessage(std::string_view what, std::string_view token) {
  constexpr std::string_view kHead = "syntax error while parsing ";
  constexpr std::string_view kExpected = "; expected ";
  constexpr std::string_view kLastRead = "; last read: '";
  size_t at = what.find(kHead);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = what.substr(at + kHead.size());
  size_t dash = rest.find(" - ");
  if (dash == std::string_view::npos) return std::nullopt;
  ParserMessage message;
  message.context = rest.substr(0, dash);
  rest.remove_prefix(dash + 3);

  constexpr std::string_view kUnexpected = "unexpected ";
  if (rest.starts_with(kUnexpected)) {
    rest.remove_prefix(kUnexpected.size());
    size_t e = rest.find(kExpected);
    message.found = rest.substr(0, e);
    if (e != std::string_view::npos) message.expected = rest.substr(e + kExpected.size());
    return message;
  }
  size_t last_read = rest.find(kLastRead);
  if (last_read == std::string_view::npos) return std::nullopt;
  message.lexer_error = rest.substr(0, last_read);
  rest.remove_prefix(last_read + kLastRead.size());
  // The token itself may hold anything, so it is stepped over, not searched.
  if (!rest.starts_with(token) || rest.substr(token.size()).substr(0, 1) != "'") {
    return std::nullopt;
  }
  rest.remove_prefix(token.size() + 1);
  if (rest.starts_with(kExpected)) message.expected = rest.substr(kExpected.size());
  return message;
}

// What the parser wanted, in our words.
std::string_view ExpectedText(const ParserMessage& message) {
  std::string_view e = message.expected;
  if (e == "string literal") return "a key in double quotes";
  if (e == "':'") return "':' after the key";
  if (e == "'}'") return "',' or '}'";
  if (e == "']'") return "',' or ']'";
  if (e == "'[', '{', or a literal" || (e.empty() && message.context == "value")) return "a value";
  return "";
}

// What to show for a token, and how many bytes of the file it takes.
struct Shown {
  std::string text;
  int64_t length;
};

// The parser's token text runs from the start of the last string or number it
// read (or of the input), so it can hold earlier bytes too; only its end
// belongs to the token at fault. Control bytes appear in it as <U+XXXX>.
std::optional<std::string_view> TrailingControl(std::string_view token) {
  if (token.size() < 8 || !token.ends_with('>') || token.substr(token.size() - 8, 3) != "<U+") {
    return std::nullopt;
  }
  return token.substr(token.size() - 7, 6);
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A byte that starts no token, with the letters before it: a misspelt true,
// false or null, or an unquoted word; or a single byte that starts nothing.
// Which letters they are is not shown: they may begin a password written
// without quotes.
Shown BadWord(std::string_view token) {
  if (auto control = TrailingControl(token)) {
    return {fmt::format("control character {}", *control), 1};
  }
  if (token.empty()) return {"end of file", 1};
  size_t start = token.size() - 1;
  while (start > 0 && IsAsciiLetter(token[start - 1])) --start;
  const auto length = static_cast<int64_t>(token.size() - start);
  if (length == 1 && !IsAsciiLetter(token.back())) return {"character", 1};
  return {"unquoted word", length};
}

// A whole token out of place, from the parser's name for it. A string or a
// number is named by its kind alone.
Shown WholeToken(std::string_view name, std::string_view token) {
  if (name == "end of input") {
    // The end of the input, or a NUL byte, which the parser takes for one.
    if (TrailingControl(token) == "U+0000") return {"NUL byte", 1};
    return {"end of file", 1};
  }
  if (name.size() == 3 && name.front() == '\'' && name.back() == '\'') {
    return {std::string(name), 1};
  }
  if (name == "true literal") return {"'true'", 4};
  if (name == "false literal") return {"'false'", 5};
  if (name == "null literal") return {"'null'", 4};
  // The parser's token text is exactly the string or the number.
  const auto length = static_cast<int64_t>(token.size());
  return {name == "string literal" ? "string" : "number", length};
}

// A token the lexer could not read, other than a byte that starts none.
std::string LexerProblem(std::string_view lexer_error, std::string_view token, std::string* hint) {
  if (lexer_error.find("missing closing quote") != std::string_view::npos) {
    return "a string is not closed before the end of the file";
  }
  if (lexer_error.find("4 hex digits") != std::string_view::npos) {
    return "a \\u escape in a string is not followed by four hexadecimal digits";
  }
  if (lexer_error.find("surrogate") != std::string_view::npos) {
    return "a \\u escape in a string holds half of a UTF-16 surrogate pair without the other "
           "half";
  }
  if (lexer_error.find("forbidden character after backslash") != std::string_view::npos) {
    return "a string holds an unknown escape sequence (the escapes are \\\" \\\\ \\/ \\b \\f "
           "\\n \\r \\t and \\u followed by four hexadecimal digits)";
  }
  if (lexer_error.find("control character") != std::string_view::npos) {
    std::string_view code = TrailingControl(token).value_or("a control character");
    if (code == "U+000A") *hint = "is a closing '\"' missing?";
    return fmt::format(
        "a string holds the raw control character {}, which must be written as an escape "
        "such as \\n or \\u000A",
        code);
  }
  if (lexer_error.find("UTF-8") != std::string_view::npos) {
    return "a string holds a byte that is not valid UTF-8";
  }
  if (lexer_error.starts_with("invalid number")) {
    // A number's token text is exactly what was read of it.
    std::string_view why = "it is not a number";
    if (lexer_error.find("after '-'") != std::string_view::npos) {
      why = "a digit must follow '-'";
    } else if (lexer_error.find("after '.'") != std::string_view::npos) {
      why = "a digit must follow '.'";
    } else if (lexer_error.find("exponent sign") != std::string_view::npos) {
      why = "a digit must follow the exponent's sign";
    } else if (lexer_error.find("exponent") != std::string_view::npos) {
      why = "a sign or digit must follow the exponent 'e'";
    }
    return fmt::format("invalid number: {}", why);
  }
  return "unexpected " + BadWord(token).text;
}

}  // namespace

std::string DescribeJsonParseError(const JsonParseError& error, const LocateFn& locate) {
  const std::string& token = error.last_token;
  auto at = [&](int64_t offset) {
    SourcePosition p = locate(offset);
    return fmt::format("syntax error at line {}, column {}", p.line, p.column);
  };
  // The parser's position counts the bytes it read, the last one being the
  // byte at fault or the end of a whole token (the end of the file counts as
  // one byte).
  const int64_t last_byte = error.position - 1;

  if (error.out_of_range) {
    // Only a number can be out of range, and the token text is all of it.
    return fmt::format("{}: a number is too large",
                       at(error.position - static_cast<int64_t>(token.size())));
  }
  std::optional<ParserMessage> message = SplitParserMessage(error.what, token);
  if (!message) return fmt::format("{}: unexpected {}", at(last_byte), BadWord(token).text);

  std::string problem;
  std::string hint;
  std::string_view expected = ExpectedText(*message);
  int64_t offset = last_byte;
  if (message->lexer_error.starts_with("invalid literal")) {
    Shown word = BadWord(token);
    problem = "unexpected " + word.text;
    offset = error.position - word.length;
    if (word.text == "character" && token.ends_with('/')) hint = "JSON allows no comments";
    if (word.text == "character" && token.ends_with('\'')) {
      hint = "JSON strings and keys are written in double quotes";
    }
    if (word.text == "unquoted word" && expected == "a value") {
      hint = "strings are written in double quotes, and true, false and null in lower case";
    }
  } else if (!message->lexer_error.empty()) {
    problem = LexerProblem(message->lexer_error, token, &hint);
    expected = "";
  } else {
    Shown found = WholeToken(message->found, token);
    if (found.text == "end of file" && !error.value_started) {
      return fmt::format(
          "{}: unexpected end of file (the file is empty or holds only whitespace); expected a "
          "JSON object",
          at(last_byte));
    }
    problem = "unexpected " + found.text;
    offset = error.position - found.length;
    // '}' in place of a key, or ']' in place of an element, can only come
    // after a comma.
    if ((found.text == "'}'" && message->expected == "string literal") ||
        (found.text == "']'" && message->context == "value" && error.innermost == '[')) {
      hint = "JSON allows no comma after the last item";
    }
  }

  std::string text = fmt::format("{}: {}", at(offset), problem);
  if (!expected.empty()) text += fmt::format("; expected {}", expected);
  if (!hint.empty()) text += fmt::format(" ({})", hint);
  return text;
}

}  // namespace larkpost::config
