/*
 * Builds the script of an SMTP server that accepts everything: GoodServer optionally starts TLS,
 * sends the greeting and hands each later client line to the responder from GoodResponder. The
 * responder splits a line into an upper-cased verb and its arguments and returns the steps of one
 * reply. It uses the connection record to know whether TLS is already running. The EHLO and AUTH
 * replies are built by helpers.
 */
#include "testing/good_server.h"

#include <cctype>
#include <string_view>

namespace larkpost::testing {
namespace {

// The command word in upper case and what follows its blank.
std::pair<std::string, std::string> splitCommand(const std::string& line) {
  // With no blank the whole line is the verb and the arguments are empty; "noop now" gives
  // {"NOOP", "now"}.
  size_t blank = line.find(' ');
  std::string verb = line.substr(0, blank);
  // The cast to unsigned char keeps toupper from receiving a negative char value.
  for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {verb, blank == std::string::npos ? "" : line.substr(blank + 1)};
}

Script ehloReply(const GoodServerOptions& options, bool tls) {
  std::vector<std::string> lines = {"localhost"};
  lines.insert(lines.end(), options.extensions.begin(), options.extensions.end());
  if (options.starttls && !tls) lines.push_back("STARTTLS");
  std::string reply;
  // Every line but the last uses "250-": on a plain connection with the default extensions and
  // STARTTLS offered, this gives three "250-" lines and then "250 STARTTLS"; with no extensions
  // and no STARTTLS it gives only "250 localhost".
  for (size_t i = 0; i < lines.size(); ++i) {
    reply += (i + 1 < lines.size() ? "250-" : "250 ") + lines[i] + "\r\n";
  }
  return {Send(reply)};
}

Script authReply(const std::string& args) {
  const Step accepted = SendLine("235 2.7.0 Authentication successful");
  auto [mechanism, initial] = splitCommand(args);
  if (mechanism == "PLAIN") {
    // An initial response already carries the credentials, so PLAIN accepts at once; without one,
    // an empty challenge and one client line come first.
    if (!initial.empty()) return {accepted};
    return {SendLine("334 "), ReadLine(), accepted};
  }
  if (mechanism == "LOGIN") {
    // With an initial response, LOGIN skips the first challenge and asks only the second.
    if (!initial.empty()) return {SendLine("334 UGFzc3dvcmQ6"), ReadLine(), accepted};
    return {SendLine("334 VXNlcm5hbWU6"), ReadLine(), SendLine("334 UGFzc3dvcmQ6"), ReadLine(),
            accepted};
  }
  return {SendLine("504 5.5.4 Unrecognized authentication type")};
}

}  // namespace

Responder GoodResponder(GoodServerOptions options) {
  return [options](const std::string& line, const ConnectionRecord& rec) -> Script {
    auto [verb, args] = splitCommand(line);
    if (verb == "EHLO") return ehloReply(options, rec.tls);
    if (verb == "HELO") return {SendLine("250 localhost")};
    if (verb == "STARTTLS") {
      // Refused when TLS is not offered or rec.tls shows it already running, so a second STARTTLS
      // gets 454.
      if (!options.starttls || rec.tls) return {SendLine("454 4.7.0 TLS not available")};
      return {SendLine("220 2.0.0 Ready to start TLS"), StartTLS(options.starttls)};
    }
    if (verb == "AUTH") return authReply(args);
    if (verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP") {
      return {SendLine("250 2.0.0 OK")};
    }
    if (verb == "DATA") {
      return {SendLine("354 End data with <CR><LF>.<CR><LF>"), ReadData(),
              SendLine("250 2.0.0 OK: queued")};
    }
    if (verb == "QUIT") return {SendLine("221 2.0.0 Bye"), Close()};
    return {SendLine("500 5.5.2 Error: command not recognized")};
  };
}

Script GoodServer(GoodServerOptions options) {
  Script script;
  if (options.implicit_tls) script.push_back(StartTLS(options.implicit_tls));
  script.push_back(SendLine(options.greeting));
  script.push_back(Respond(GoodResponder(std::move(options))));
  return script;
}

}  // namespace larkpost::testing
