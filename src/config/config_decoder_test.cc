// Decoding the configuration file: kinds, ranges, keys, syntax errors and
// their texts.
#include "config/config_decoder.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/quoted.h"
#include "testing/temp_dir.h"

namespace larkpost::config {
namespace {

// The deleter for FilePtr drops fclose's result, since a temporary stream that is being released
// has nothing left to report.
struct FileCloser {
  void operator()(std::FILE* file) const { (void)std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Records what one call of Decode observed: the status DecodeConfig returned and where the stream
// stood afterwards.
struct Decoded {
  base::Status status;
  // Set from ftell after decoding. It stays -1 only on the path where tmpfile failed and
  // DecodeConfig was never called.
  long consumed = -1;  // bytes the decoder took from the file
};

// Decodes `text` as a file's content into `config`.
Decoded Decode(const std::string& text, appConfig* config) {
  // An anonymous temporary stream gives each case a real FILE to decode from, and it is removed
  // when closed.
  FilePtr file(std::tmpfile());
  EXPECT_TRUE(file);
  // A null stream returns early with an error status, so the case fails through EXPECT_TRUE above
  // and the callers' checks instead of dereferencing null.
  if (!file) return {base::Status::Error("tmpfile failed")};
  EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file.get()), text.size());
  // After fwrite the position is at the end, and DecodeConfig reads from the current position;
  // without the rewind every document would decode as an empty file.
  std::rewind(file.get());
  Decoded decoded;
  decoded.status = DecodeConfig(file.get(), config);
  // Because the decoder reads one byte at a time and leaves the stream right after the value, this
  // offset is the number of bytes it took: 2 for "{}{...".
  decoded.consumed = std::ftell(file.get());
  return decoded;
}

// Every field that differs from its default, in field order, as
// "name=value" separated by blanks; texts and list elements quoted.
std::string NonDefaults(const appConfig& c) {
  // One entry per non-default field, joined with blanks at the end, so an untouched config gives
  // the empty string that many cases want.
  std::vector<std::string> out;
  // Empty texts are left out, which is why a text set back to "" reads as default; quoting makes a
  // tab or line break show as \t or \n, as the escape case expects.
  auto text = [&](const char* name, const std::string& v) {
    if (!v.empty()) out.push_back(fmt::format("{}={}", name, base::quoted(v)));
  };
  // A flag appears by its bare name only when true, so an explicit false cannot be told from the
  // default here.
  auto flag = [&](const char* name, bool v) {
    if (v) out.push_back(name);
  };
  // Elements are quoted one by one, so an empty element, such as a refused or non-string entry
  // leaves, shows as "" inside the brackets, as in ["a","","b"]; an empty list is left out
  // entirely.
  auto list = [&](const char* name, const std::vector<std::string>& v) {
    std::vector<std::string> shown;
    for (const auto& s : v) shown.push_back(base::quoted(s));
    if (!v.empty()) out.push_back(fmt::format("{}=[{}]", name, fmt::join(shown, ",")));
  };
  text("smtp.host", c.SMTP.Host);
  // Numbers appear only when non-zero, so a port, time-out, size or age set back to 0 counts as
  // default; the "port 0" case relies on this.
  if (c.SMTP.Port != 0) out.push_back(fmt::format("smtp.port={}", c.SMTP.Port));
  flag("smtp.ssl", c.SMTP.SSL);
  flag("smtp.tls", c.SMTP.TLS);
  flag("smtp.insecure_skip_verify", c.SMTP.InsecureSkipVerify);
  text("smtp.helo_name", c.SMTP.HeloName);
  text("smtp.username", c.SMTP.Username);
  text("smtp.password", c.SMTP.Password);
  if (c.SMTP.Timeout != 0) out.push_back(fmt::format("smtp.timeout={}", c.SMTP.Timeout));
  text("mail.from", c.Mail.From);
  list("mail.to", c.Mail.To);
  list("mail.copy", c.Mail.Copy);
  list("mail.blind_copy", c.Mail.BlindCopy);
  text("mail.subject", c.Mail.Subject);
  text("mail.body", c.Mail.Body);
  flag("mail.body_is_html", c.Mail.BodyIsHTML);
  // The message size is 64 bits wide, so values such as 1099511627776 print without being cut
  // short.
  if (c.MaxMessageSize != 0) {
    out.push_back(fmt::format("mail.max_message_size={}", c.MaxMessageSize));
  }
  text("files.source", c.Files.Source);
  text("files.source_regex", c.Files.SourceRegex);
  flag("files.delete_source_files", c.Files.DeleteSourceFiles);
  flag("files.move_source_files", c.Files.MoveSourceFiles);
  flag("files.rename_source_files", c.Files.RenameSourceFiles);
  text("files.destination", c.Files.Destination);
  text("files.rename", c.Files.Rename);
  if (c.Files.MinAgeSeconds != 0) {
    out.push_back(fmt::format("files.min_age_seconds={}", c.Files.MinAgeSeconds));
  }
  text("files.compress", c.Files.Compress);
  text("files.archive_name", c.Files.ArchiveName);
  flag("send_without_files", c.SendWithoutFiles);
  // The output follows field order, not document order, so each wanted string lists keys in the
  // order of the calls above, whatever order the document used.
  return fmt::format("{}", fmt::join(out, " "));
}

// Each case decodes one document into a fresh appConfig and compares NonDefaults, so the wanted
// string names exactly the fields the document changed.
TEST(DecodeConfig, LoadsGoodDocuments) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;  // NonDefaults of the result
  };
  // The rows rely on several decoder rules. It stops after the first value, so a second object or
  // trailing text is never parsed. Keys match in any letter case. Duplicates apply in order, so
  // "port":25 then "port":0 ends at the default. A repeated section merges. null keeps texts,
  // flags, numbers and sections but empties a list. Bounds are inclusive: 65535, 86400, 31622400
  // and 1099511627776 load.
  const Case cases[] = {
      {"empty object", "{}", ""},
      {"top-level null", "null", ""},
      {"whitespace around", " \t\r\n{}\n", ""},
      {"every key",
       R"({"smtp": {"host": "mail.example.com", "port": 465, "ssl": true, "tls": true,
                    "insecure_skip_verify": true, "username": "u", "password": "p"},
           "mail": {"from": "f@x", "to": ["a@x", "b@x"], "copy": ["c@x"], "blind_copy": ["d@x"],
                    "subject": "Daily export", "body": "hi", "body_is_html": true,
                    "max_message_size": 26214400},
           "files": {"source": "/srv/out", "source_regex": "^export_.*\\.csv$",
                     "delete_source_files": true, "move_source_files": true,
                     "rename_source_files": true, "destination": "/srv/sent/{year}",
                     "rename": "{orig_filename}{orig_fileext}"},
           "send_without_files": true})",
       R"(smtp.host="mail.example.com" smtp.port=465 smtp.ssl smtp.tls )"
       R"(smtp.insecure_skip_verify smtp.username="u" smtp.password="p" mail.from="f@x" )"
       R"(mail.to=["a@x","b@x"] mail.copy=["c@x"] mail.blind_copy=["d@x"] )"
       R"(mail.subject="Daily export" mail.body="hi" mail.body_is_html )"
       R"(mail.max_message_size=26214400 )"
       R"(files.source="/srv/out" files.source_regex="^export_.*\\.csv$" )"
       R"(files.delete_source_files files.move_source_files files.rename_source_files )"
       R"(files.destination="/srv/sent/{year}" files.rename="{orig_filename}{orig_fileext}" )"
       R"(send_without_files)"},
      {"only the first of two objects", R"({"smtp":{"host":"a"}}{"smtp":{"host":"b"}})",
       R"(smtp.host="a")"},
      {"stray text after the value", "{} this is not JSON", ""},
      {"port 0", R"({"smtp":{"port":25,"port":0}})", ""},
      {"port 65535", R"({"smtp":{"port":65535}})", "smtp.port=65535"},
      {"time-out and minimum age at their bounds",
       R"({"smtp":{"timeout":86400},"files":{"min_age_seconds":31622400}})",
       "smtp.timeout=86400 files.min_age_seconds=31622400"},
      {"time-out of one second", R"({"Smtp":{"Timeout":1}})", "smtp.timeout=1"},
      {"time-out 0 and null keep the default",
       R"({"smtp":{"timeout":1,"timeout":0},"files":{"min_age_seconds":null}})", ""},
      {"largest message size at its bound", R"({"Mail":{"Max_Message_Size":1099511627776}})",
       "mail.max_message_size=1099511627776"},
      {"message size of one byte", R"({"mail":{"max_message_size":1}})", "mail.max_message_size=1"},
      {"message size null keeps the default, 0 sets it back",
       R"({"mail":{"max_message_size":null},"mail":{"max_message_size":7,"max_message_size":0}})",
       ""},
      {"message size null keeps the value",
       R"({"mail":{"max_message_size":7,"max_message_size":null}})", "mail.max_message_size=7"},
      {"EHLO name", R"({"smtp":{"helo_name":"mail.example.com"}})",
       R"(smtp.helo_name="mail.example.com")"},
      {"EHLO name as an address literal", R"({"smtp":{"HELO_NAME":"[IPv6:2001:db8::1]"}})",
       R"(smtp.helo_name="[IPv6:2001:db8::1]")"},
      {"empty EHLO name is the default", R"({"smtp":{"helo_name":"a.example","helo_name":""}})",
       ""},
      {"each compression",
       R"({"files":{"compress":"zip"}, "Files":{"COMPRESS":"none"},
           "files":{"compress":"zip_per_message","archive_name":"Export {year}-{month}.ZIP"}})",
       R"(files.compress="zip_per_message" files.archive_name="Export {year}-{month}.ZIP")"},
      {"empty compression and archive name are the defaults",
       R"({"files":{"compress":"zip","compress":"","archive_name":"","archive_name":null}})", ""},
      {"keys in any letter case", R"({"SMTP":{"Host":"h","PORT":25},"Send_Without_Files":true})",
       R"(smtp.host="h" smtp.port=25 send_without_files)"},
      {"misspelt keys are ignored", R"({"smtp":{"hostname":"h"},"smpt":{"host":"x"}})", ""},
      {"unknown keys skipped with their values at every level",
       R"({"extra":{"smtp":{"host":"x"},"a":[1,{"b":[null]}]},
           "smtp":{"x":[{"host":"y"}],"host":"h","y":{"port":1}},
           "mail":{"to":["a"],"extra":{"to":["b"]}}})",
       R"(smtp.host="h" mail.to=["a"])"},
      {"later duplicate wins", R"({"smtp":{"host":"a","HOST":"b"}})", R"(smtp.host="b")"},
      {"section given twice is merged",
       R"({"smtp":{"host":"a","port":25},"Smtp":{"port":587,"ssl":true}})",
       R"(smtp.host="a" smtp.port=587 smtp.ssl)"},
      {"null leaves texts, flags, numbers and sections unchanged",
       R"({"smtp":{"host":"a","host":null,"port":25,"port":null,"ssl":true,"ssl":null},
           "smtp":null,"mail":null,"send_without_files":null})",
       R"(smtp.host="a" smtp.port=25 smtp.ssl)"},
      {"null empties a list", R"({"mail":{"to":["a"],"to":null,"copy":null}})", ""},
      {"empty array gives an empty list", R"({"mail":{"to":["a"],"to":[]}})", ""},
      {"list given again replaces it", R"({"mail":{"to":["a","b"],"to":["c"]}})",
       R"(mail.to=["c"])"},
      {"string escapes", R"({"mail":{"body":"caf\u00e9 \"q\" \\ \/ \t\n\ud83d\ude00"}})",
       "mail.body=\"café \\\"q\\\" \\\\ / \\t\\n\U0001F600\""},
      {"raw UTF-8 kept", "{\"mail\":{\"body\":\"Grüße\"}}", "mail.body=\"Grüße\""},
  };
  // SCOPED_TRACE labels any failure with the case name, since every row shares these two
  // assertions.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh config for each row, because DecodeConfig applies keys over whatever the config
    // already holds.
    appConfig config;
    Decoded d = Decode(c.doc, &config);
    // The decoder's description is streamed on failure, so a wrongly refused good document shows
    // why.
    EXPECT_TRUE(d.status.ok()) << d.status.message();
    EXPECT_EQ(NonDefaults(config), c.want);
  }
}

// Every row must fail with exactly this description, compared whole, so a change of wording, or
// any value text leaking into a message, shows up here.
TEST(DecodeConfig, ReportsBadDocuments) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;  // the description
  };
  const Case cases[] = {
      // Syntax.
      {"empty file", "",
       "syntax error at line 1, column 1: unexpected end of file (the file is empty or holds "
       "only whitespace); expected a JSON object"},
      {"only whitespace", " \n\t ",
       "syntax error at line 2, column 3: unexpected end of file (the file is empty or holds "
       "only whitespace); expected a JSON object"},
      {"cut short", "{\"smtp\": {\"host\": \"a\"\n",
       "syntax error at line 2, column 1: unexpected end of file; expected ',' or '}'"},
      {"byte-order mark", "\xEF\xBB\xBF{}",
       "the file begins with a UTF-8 byte-order mark (bytes EF BB BF), which JSON does not "
       "allow; save the file as UTF-8 without a byte-order mark"},
      {"byte 0xEF alone", "\xEF{}",
       "syntax error at line 1, column 1: unexpected '\\xef'; expected a JSON object"},
      {"comment", "{\n  // note\n  \"smtp\": {}\n}",
       "syntax error at line 2, column 3: unexpected character; expected a key in double quotes "
       "(JSON allows no comments)"},
      {"trailing comma in an object", "{\"smtp\": {\"port\": 25,\n}}",
       "syntax error at line 2, column 1: unexpected '}'; expected a key in double quotes "
       "(JSON allows no comma after the last item)"},
      {"trailing comma in an array", R"({"mail": {"to": ["a", ]}})",
       "syntax error at line 1, column 23: unexpected ']'; expected a value "
       "(JSON allows no comma after the last item)"},
      {"single quotes", "{'smtp': {}}",
       "syntax error at line 1, column 2: unexpected character; expected a key in double quotes "
       "(JSON strings and keys are written in double quotes)"},
      {"unquoted key", "{host: 1}",
       "syntax error at line 1, column 2: unexpected unquoted word; expected a key in double "
       "quotes"},
      {"missing colon", R"({"smtp" {}})",
       "syntax error at line 1, column 9: unexpected '{'; expected ':' after the key"},
      {"number out of place before a line end", "{\n  \"smtp\" 25\n}",
       "syntax error at line 2, column 10: unexpected number; expected ':' after the key"},
      {"missing comma", "{\"smtp\": {}\n \"mail\": {}}",
       "syntax error at line 2, column 2: unexpected string; expected ',' or '}'"},
      {"misspelt literal", R"({"smtp": {"ssl": True}})",
       "syntax error at line 1, column 18: unexpected unquoted word; expected a value (strings "
       "are written in double quotes, and true, false and null in lower case)"},
      {"bad number", R"({"smtp": {"port": -x}})",
       "syntax error at line 1, column 20: invalid number: a digit must follow '-'"},
      {"raw line feed in a string", "{\"mail\": {\"subject\": \"abc\n\"}}",
       "syntax error at line 1, column 26: a string holds the raw control character U+000A, "
       "which must be written as an escape such as \\n or \\u000A (is a closing '\"' missing?)"},
      {"invalid UTF-8", "{\"mail\": {\"body\": \"ab\xff\"}}",
       "syntax error at line 1, column 22: a string holds a byte that is not valid UTF-8"},
      {"lone surrogate", R"({"mail": {"body": "\ud800x"}})",
       "syntax error at line 1, column 26: a \\u escape in a string holds half of a UTF-16 "
       "surrogate pair without the other half"},
      {"unknown escape", R"({"mail": {"body": "\q"}})",
       "syntax error at line 1, column 21: a string holds an unknown escape sequence (the "
       "escapes are \\\" \\\\ \\/ \\b \\f \\n \\r \\t and \\u followed by four hexadecimal "
       "digits)"},
      {"string not closed", "{\"mail\": {\"body\": \"ab",
       "syntax error at line 1, column 22: a string is not closed before the end of the file"},
      {"NUL byte", std::string("{\"smtp\": \0}", 11),
       "syntax error at line 1, column 10: unexpected NUL byte; expected a value"},
      {"number too large for any type", R"({"smtp": {"port": 1e999}})",
       "syntax error at line 1, column 19: a number is too large"},
      {"syntax error wins over an earlier type error", R"({"smtp": {"port": "x"},})",
       "syntax error at line 1, column 24: unexpected '}'; expected a key in double quotes "
       "(JSON allows no comma after the last item)"},
      // Kinds at the top level.
      {"top-level array", "[{}]", "top level: found an array; expected an object"},
      {"top-level string", "\"x\"", "top level: found a string; expected an object"},
      {"top-level number", "5", "top level: found a number; expected an object"},
      {"top-level false", "false", "top level: found a boolean; expected an object"},
      // The port.
      {"port above 65535", R"({"smtp": {"port": 70000}})",
       "smtp.port: found a number above 65535; expected a whole number from 0 to 65535"},
      {"negative port", R"({"smtp": {"port": -25}})",
       "smtp.port: found a number with a minus sign; expected a whole number from 0 to 65535"},
      {"minus zero", R"({"smtp": {"port": -0}})",
       "smtp.port: found a number with a minus sign; expected a whole number from 0 to 65535"},
      {"port with a fraction", R"({"smtp": {"port": 587.0}})",
       "smtp.port: found a number with a fraction or an exponent; expected a whole number from 0 "
       "to 65535"},
      {"port with an exponent", R"({"smtp": {"port": 5.87E2}})",
       "smtp.port: found a number with a fraction or an exponent; expected a whole number from 0 "
       "to 65535"},
      {"port beyond 64 bits", R"({"smtp": {"port": 18446744073709551616}})",
       "smtp.port: found a number above 65535; expected a whole number from 0 to 65535"},
      {"port as a string", R"({"smtp": {"port": "587"}})",
       "smtp.port: found a string; expected a whole number from 0 to 65535"},
      // Other whole numbers.
      {"time-out above a day", R"({"smtp": {"timeout": 86401}})",
       "smtp.timeout: found a number above 86400; expected a whole number from 0 to 86400"},
      {"negative time-out", R"({"smtp": {"timeout": -1}})",
       "smtp.timeout: found a number with a minus sign; expected a whole number from 0 to 86400"},
      {"time-out with a fraction", R"({"smtp": {"timeout": 1.5}})",
       "smtp.timeout: found a number with a fraction or an exponent; expected a whole number "
       "from 0 to 86400"},
      {"time-out as a string", R"({"smtp": {"timeout": "30"}})",
       "smtp.timeout: found a string; expected a whole number from 0 to 86400"},
      {"time-out with an exponent", R"({"smtp": {"timeout": 3e1}})",
       "smtp.timeout: found a number with a fraction or an exponent; expected a whole number "
       "from 0 to 86400"},
      {"minimum age above a year", R"({"files": {"min_age_seconds": 31622401}})",
       "files.min_age_seconds: found a number above 31622400; expected a whole number from 0 to "
       "31622400"},
      {"message size above a tebibyte", R"({"mail": {"max_message_size": 1099511627777}})",
       "mail.max_message_size: found a number above 1099511627776; expected a whole number from "
       "0 to 1099511627776"},
      {"message size beyond 64 bits", R"({"mail": {"max_message_size": 18446744073709551616}})",
       "mail.max_message_size: found a number above 1099511627776; expected a whole number from "
       "0 to 1099511627776"},
      {"negative message size", R"({"mail": {"max_message_size": -1}})",
       "mail.max_message_size: found a number with a minus sign; expected a whole number from 0 "
       "to 1099511627776"},
      {"message size with a fraction", R"({"mail": {"max_message_size": 1000.5}})",
       "mail.max_message_size: found a number with a fraction or an exponent; expected a whole "
       "number from 0 to 1099511627776"},
      {"message size with an exponent", R"({"mail": {"max_message_size": 25e6}})",
       "mail.max_message_size: found a number with a fraction or an exponent; expected a whole "
       "number from 0 to 1099511627776"},
      {"message size as a string", R"({"mail": {"max_message_size": "25MB"}})",
       "mail.max_message_size: found a string; expected a whole number from 0 to 1099511627776"},
      {"message size as true", R"({"mail": {"max_message_size": true}})",
       "mail.max_message_size: found a boolean; expected a whole number from 0 to 1099511627776"},
      // The EHLO name: the reason, never the text.
      {"EHLO name with a blank", R"({"smtp": {"helo_name": "mail example.com"}})",
       "smtp.helo_name: found a string that contains a blank; expected a domain name (such as "
       "mail.example.com) or an address literal (such as [192.0.2.1])"},
      {"EHLO name with a line break", R"({"smtp": {"helo_name": "a.example\r\nRSET"}})",
       "smtp.helo_name: found a string that contains a control character; expected a domain "
       "name (such as mail.example.com) or an address literal (such as [192.0.2.1])"},
      {"EHLO name not a domain", R"({"smtp": {"helo_name": "mail_1.example.com"}})",
       "smtp.helo_name: found a string that contains a character other than letters, digits, "
       "hyphens and dots; expected a domain name (such as mail.example.com) or an address "
       "literal (such as [192.0.2.1])"},
      {"EHLO name an address without brackets", R"({"smtp": {"helo_name": "192.0.2.1"}})",
       "smtp.helo_name: found a string that is an IPv4 address without square brackets; "
       "expected a domain name (such as mail.example.com) or an address literal (such as "
       "[192.0.2.1])"},
      {"EHLO name as a number", R"({"smtp": {"helo_name": 1}})",
       "smtp.helo_name: found a number; expected a string"},
      // Compression.
      {"compression not named exactly", R"({"files": {"compress": "ZIP"}})",
       "files.compress: found a string that names no compression; expected \"none\", \"zip\" "
       "or \"zip_per_message\""},
      {"compression as a flag", R"({"files": {"compress": true}})",
       "files.compress: found a boolean; expected a string"},
      {"archive name without .zip", R"({"files": {"archive_name": "files_{year}.tar"}})",
       "files.archive_name: found a string that does not end in .zip; expected a file name "
       "ending in .zip (such as exports_{year}{month}{day}.zip)"},
      {"archive name with a folder", R"({"files": {"archive_name": "out/files.zip"}})",
       "files.archive_name: found a string that contains a slash; expected a file name ending "
       "in .zip (such as exports_{year}{month}{day}.zip)"},
      {"archive name with a line break", R"({"files": {"archive_name": "a\r\nb.zip"}})",
       "files.archive_name: found a string that contains a control character; expected a file "
       "name ending in .zip (such as exports_{year}{month}{day}.zip)"},
      // Other kinds.
      {"recipients as one string", R"({"mail": {"to": "a@x"}})",
       "mail.to: found a string; expected an array of strings"},
      {"number in a list", R"({"mail": {"copy": ["a", 1]}})",
       "mail.copy[1]: found a number; expected a string"},
      {"array in a list", R"({"mail": {"to": [["a"]]}})",
       "mail.to[0]: found an array; expected a string"},
      {"flag as a string", R"({"send_without_files": "true"})",
       "send_without_files: found a string; expected true or false"},
      {"flag as a number", R"({"smtp": {"ssl": 1}})",
       "smtp.ssl: found a number; expected true or false"},
      {"object for a text", R"({"smtp": {"HOST": {"name": "x"}}})",
       "smtp.host: found an object; expected a string"},
      {"array for a section", R"({"files": ["a"]})", "files: found an array; expected an object"},
      {"first type error reported", R"({"smtp": {"port": "x", "ssl": 1}})",
       "smtp.port: found a string; expected a whole number from 0 to 65535"},
  };
  // Number rows follow the handler's routes. -0 arrives as a signed integer of value 0 and is
  // rewritten "-0", so it counts as having a minus sign rather than loading as 0.
  // 18446744073709551616, too large for 64 bits, arrives as a float with its written text, yet is
  // reported as above the bound rather than as a fraction. 587.0 and 5.87E2 are fractions or
  // exponents even though both equal a valid port.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appConfig config;
    Decoded d = Decode(c.doc, &config);
    // EXPECT rather than ASSERT, so the message comparison still runs and shows what the decoder
    // said.
    EXPECT_FALSE(d.status.ok());
    EXPECT_EQ(d.status.message(), c.want);
  }
}

// A line break in a header value or an address would add header lines or
// commands of its own; a NUL in a path would make the system act on a
// shorter path than the one shown. However the JSON writes them, they fail
// the load, naming the key and the place in the list, and the field keeps
// its value.
TEST(DecodeConfig, RefusesLineBreaksInHeadersNulInPathsAndAddressesThatAreNotOne) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      {"LF in the subject", R"({"mail": {"subject": "Daily\nBcc: all@example.com"}})",
       "mail.subject contains a line break"},
      {"CR in the sender", R"({"mail": {"from": "a@x\r"}})", "mail.from contains a line break"},
      {"NUL in the sender", R"({"mail": {"from": "a@x\u0000b"}})",
       "mail.from contains a NUL byte"},
      {"the third recipient", R"({"mail": {"to": ["a@x", "b@x", "c@x\r\nRCPT TO:<d@x>"]}})",
       "mail.to[2] contains a line break"},
      {"a copy address", R"({"mail": {"copy": ["a@x", "c@x\n"]}})",
       "mail.copy[1] contains a line break"},
      {"a blind copy address", R"({"MAIL": {"Blind_Copy": ["\u0000"]}})",
       "mail.blind_copy[0] contains a NUL byte"},
      {"the user name", R"({"smtp": {"username": "u\n"}})", "smtp.username contains a line break"},
      {"the first of CR and NUL is named", R"({"smtp": {"username": "u\u0000\r"}})",
       "smtp.username contains a NUL byte"},
      {"NUL in the source folder", R"({"files": {"source": "outbox\u0000/../victim"}})",
       "files.source contains a NUL byte"},
      {"NUL in the destination", R"({"files": {"destination": "sent\u0000"}})",
       "files.destination contains a NUL byte"},
      {"NUL in the new name", R"({"files": {"rename": "\u0000{orig_filename}"}})",
       "files.rename contains a NUL byte"},
      {"the first problem is reported",
       R"({"mail": {"subject": "a\nb"}, "smtp": {"port": "x"}})",
       "mail.subject contains a line break"},
      // Each address is one mailbox; the error names the place, not the text.
      {"two addresses in one entry", R"({"mail": {"to": ["a@x", "b@x", "c@x, d@x"]}})",
       "mail.to[2] is not one address"},
      {"an unclosed angle bracket", R"({"mail": {"from": "Exports <exports@example.com"}})",
       "mail.from is not one address"},
      {"an empty angle address", R"({"mail": {"copy": ["<>"]}})", "mail.copy[0] is not one address"},
      {"an unquoted comma in the name", R"({"mail": {"to": ["Last, First <a@x>"]}})",
       "mail.to[0] is not one address"},
      {"an empty recipient", R"({"mail": {"blind_copy": ["a@x", ""]}})",
       "mail.blind_copy[1] is not one address"},
      // A null entry is no address either, in any of the three lists.
      {"a null recipient", R"({"mail": {"to": ["a@x", "b@x", null]}})",
       "mail.to[2]: found null; expected a string"},
      {"a null copy", R"({"mail": {"Copy": [null, "a@x"]}})",
       "mail.copy[0]: found null; expected a string"},
      {"a null blind copy", R"({"mail": {"blind_copy": ["a@x", null]}})",
       "mail.blind_copy[1]: found null; expected a string"},
      {"a null entry in a list given again", R"({"mail": {"to": [null], "to": ["a@x"]}})",
       "mail.to[0]: found null; expected a string"},
      {"a domain IDNA refuses", R"({"mail": {"to": ["a@x", "b@\u2603-.example"]}})",
       "mail.to[1] has a domain that is not a valid domain name (string start/ends with forbidden "
       "hyphen)"},
      {"an empty label", R"({"mail": {"from": "Name <a@example..com>"}})",
       "mail.from has a domain that is not a valid domain name (an empty label)"},
  };
  // Only the message is compared here; every row wants a non-empty one, naming the key path and
  // list index but never the text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appConfig config;
    Decoded d = Decode(c.doc, &config);
    EXPECT_EQ(d.status.message(), c.want);
  }

  // The refused texts change nothing; the good ones around them are kept.
  appConfig config;
  // Refused texts leave fields as they were. The subject keeps "s" from its first key. The slots
  // for "b\r" and "d <" stay empty while "a" and "c" fill theirs. The source keeps "out".
  // NonDefaults prints mail.to before mail.subject by field order.
  Decoded d = Decode(R"({"mail": {"subject": "s", "subject": "a\nb", "to": ["a", "b\r", "c", "d <"]},
                         "files": {"source": "out", "source": "x\u0000y"}})",
                     &config);
  EXPECT_FALSE(d.status.ok());
  EXPECT_EQ(NonDefaults(config),
            R"(mail.to=["a","","c",""] mail.subject="s" files.source="out")");

  // Where nothing goes into a line, the same texts load.
  Decoded allowed = Decode(R"({"mail": {"body": "a\r\nb\u0000"}, "smtp": {"password": "p\n"},
                               "files": {"source": "a\nb", "rename": "x\ry",
                                         "source_regex": "\u0000|\n"}})",
                           &config);
  // Body, password, source, rename and source_regex take a line break or NUL without error, since
  // their rules forbid less. Reusing config costs nothing here, as only the status is checked.
  EXPECT_TRUE(allowed.status.ok()) << allowed.status.message();
}

// A password pasted into the wrong key, in any form, never shows in the
// error: every key gets it as a string, a number, an unquoted word, a list,
// a broken string, a number too large to read and one above every bound.
TEST(DecodeConfig, NoErrorShowsTheTextOfAValue) {
  // Every key the decoder knows, sections included, in dotted form; the loop below nests a dotted
  // key one level into its section.
  const std::vector<std::string> keys = {
      "smtp", "smtp.host", "smtp.port", "smtp.ssl", "smtp.tls", "smtp.insecure_skip_verify",
      "smtp.username", "smtp.password", "smtp.password_file", "smtp.timeout", "smtp.helo_name",
      "mail", "mail.from", "mail.to", "mail.copy", "mail.blind_copy", "mail.subject", "mail.body",
      "mail.body_is_html", "mail.max_message_size", "files", "files.source", "files.source_regex",
      "files.delete_source_files", "files.move_source_files", "files.rename_source_files",
      "files.destination", "files.rename", "files.min_age_seconds", "files.compress",
      "files.archive_name", "send_without_files",
  };
  // Each writing takes a different path through the decoder. The first two are a string and an
  // integer above every bound, then a negative float. Next come an unquoted word, a list of string
  // and of number, and a string with junk after its quote. Then strings with an escaped line break
  // or NUL, a number whose exponent is too large to read, an unclosed string, and one more
  // over-bound integer.
  const std::string writings[] = {
      R"("Tr0ub4dor&3-horse")",   R"(27182818284)",           R"(-27182818284.5e3)",
      R"(Tr0ub4dor&3-horse)",     R"(["Tr0ub4dor&3-horse"])", R"([27182818284])",
      R"("Tr0ub4dor&3"-horse")",  R"("Tr0ub4dor&3\nhorse")",  R"("Tr0ub4dor&3\u0000horse")",
      R"(27182818284e999)",       R"("Tr0ub4dor&3-horse)",    R"(2718281828400000)",
  };
  // Every four-byte window of both secrets: 14 from the 17-byte text and 8 from the 11-digit
  // number, 22 in all. Any one in a message means part of a value leaked, which also catches
  // partial echoes such as the last token of a syntax error.
  std::vector<std::string> pieces;  // every four bytes in a row of either secret
  for (std::string_view secret : {"Tr0ub4dor&3-horse", "27182818284"}) {
    for (size_t i = 0; i + 4 <= secret.size(); ++i) pieces.emplace_back(secret.substr(i, 4));
  }
  for (const std::string& key : keys) {
    for (const std::string& writing : writings) {
      // A key without a dot is top-level: send_without_files becomes {"send_without_files":
      // writing}. A dotted key such as smtp.port becomes {"smtp": {"port": writing}}.
      const size_t dot = key.find('.');
      const std::string doc =
          dot == std::string::npos
              ? fmt::format(R"({{"{}": {}}})", key, writing)
              : fmt::format(R"({{"{}": {{"{}": {}}}}})", key.substr(0, dot), key.substr(dot + 1),
                            writing);
      SCOPED_TRACE(doc);
      appConfig config;
      // The status is not checked, because some writings load fine (the secret string as
      // smtp.password); only what the message holds matters.
      const std::string message = Decode(doc, &config).status.message();
      for (const std::string& piece : pieces) {
        EXPECT_EQ(message.find(piece), std::string::npos) << message;
      }
    }
  }
}

// Decoding goes on past a type error. Port 25 stays when 70000 is refused, "yes" leaves ssl false,
// and the string for mail.to leaves that list empty. The 2 in copy leaves an empty slot between
// "a" and "b". Later keys such as host and source still load, and only the first error, the port,
// is reported.
TEST(DecodeConfig, KeepsDecodingAfterATypeError) {
  appConfig config;
  Decoded d = Decode(R"({"smtp": {"port": 25, "port": 70000, "ssl": "yes", "host": "h"},
                         "mail": {"to": "x", "from": "f", "copy": ["a", 2, "b"]},
                         "files": {"source": "/s"}})",
                     &config);
  EXPECT_EQ(d.status.message(),
            "smtp.port: found a number above 65535; expected a whole number from 0 to 65535");
  // The values in error left their fields alone; the good ones were filled.
  EXPECT_EQ(NonDefaults(config),
            R"(smtp.host="h" smtp.port=25 mail.from="f" mail.copy=["a","","b"] )"
            R"(files.source="/s")");
}

// Offsets: "{}" is 2 bytes. Two blanks plus the 12 bytes of {"smtp": {}} give 14, stopping before
// the line feed. "null" is 4. What follows, even broken JSON, is never read.
TEST(DecodeConfig, ReadsNothingAfterTheValue) {
  struct Case {
    std::string doc;
    long consumed;
  };
  const Case cases[] = {
      {"{}{\"smtp\":", 2},
      {"  {\"smtp\": {}}\n{broken", 14},
      {"null garbage", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    appConfig config;
    Decoded d = Decode(c.doc, &config);
    EXPECT_TRUE(d.status.ok()) << d.status.message();
    EXPECT_EQ(d.consumed, c.consumed);
  }
}

// A read failure must not pass for end of file. The folder opens as a stream but every read fails
// with EISDIR, and DecodeConfig checks the read error before the parser's outcome, so the reason,
// not an empty-file syntax error, is reported.
TEST(DecodeConfig, ReportsAReadError) {
  testing::TempDir dir;
  // A folder opens as a stream on Linux, but every read of it fails.
  FilePtr file(std::fopen(dir.path().c_str(), "r"));
  ASSERT_TRUE(file);
  appConfig config;
  base::Status st = DecodeConfig(file.get(), &config);
  EXPECT_EQ(st.message(), "could not read the file: Is a directory");
}

}  // namespace
}  // namespace larkpost::config
