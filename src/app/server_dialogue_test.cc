// The built binary against scripted servers that use what the SMTP rules
// allow and real servers do: replies that are bare codes, keywords in lower
// case, a refused login, a login that asks once too often, no mechanism in
// common, a check for a fully qualified EHLO name. Each run is checked on
// the wire (what the server read), in the log (exactly which error lines)
// and on disk (the sent file handled only after an accepted message).
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/config_file.h"
#include "testing/good_server.h"
#include "testing/run_binary.h"
#include "testing/run_fixture.h"
#include "testing/scripted_server.h"
#include "testing/smtp_data.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace larkpost::app {
namespace {

using testing::Close;
using testing::ConnectionRecord;
using testing::ReadData;
using testing::ReadLine;
using testing::Responder;
using testing::Script;
using testing::ScriptedServer;
using testing::Send;
using testing::SendLine;
using testing::Unstuffed;

// The PLAIN login line the client is expected to send for the username and password that
// RunAgainst writes into the config. Every successful PLAIN dialogue below is compared against it
// byte for byte.
constexpr const char* kAuthPlainLine = "AUTH PLAIN AGxhcmtwb3N0AFRyMHViNGRvciYzLWhvcnNl\r\n";

// A server that accepts everything, with `change` answering the lines it
// wants to answer differently (an empty script: the usual answer).
Script Server(std::vector<std::string> extensions,
              std::function<Script(const std::string&, const ConnectionRecord&)> change) {
  testing::GoodServerOptions options;
  options.extensions = std::move(extensions);
  // The usual answers come from the shared good responder, told only which EHLO extensions to
  // advertise.
  Responder good = testing::GoodResponder(options);
  return {SendLine("220 localhost ESMTP scripted"),
          testing::Respond([good, change](const std::string& line, const ConnectionRecord& rec) {
            // A null change means the usual answer for every line. An empty script returned by
            // change also falls back to it, so a case only needs to override the lines it cares
            // about.
            Script changed = change ? change(line, rec) : Script{};
            return changed.empty() ? good(line, rec) : changed;
          })};
}

// Replies of bare codes only, after a greeting of one.
Script BareCodeServer() {
  return {SendLine("220"),
          testing::Respond([](const std::string& line, const ConnectionRecord&) -> Script {
            // The multiline EHLO reply ends in a bare 250 and advertises only AUTH PLAIN. The
            // client must therefore accept a final line that has a code and nothing after it.
            if (line.starts_with("EHLO")) return {Send("250-localhost\r\n250-AUTH PLAIN\r\n250\r\n")};
            if (line.starts_with("AUTH")) return {SendLine("235")};
            // After 354 the server reads the data up to the terminating dot, then answers with a
            // bare code.
            if (line.starts_with("DATA")) return {SendLine("354"), ReadData(), SendLine("250")};
            // QUIT is matched exactly, while other commands are matched by prefix. Everything
            // else, such as MAIL and RCPT, gets a bare 250.
            if (line == "QUIT") return {SendLine("221"), Close()};
            return {SendLine("250")};
          })};
}

// What a run mails and how it connects.
struct RunSetup {
  // Left empty, the run uses its default EHLO name, which the expected dialogues show as
  // localhost.
  std::string helo_name;
  std::string body;  // mail.body
  // The files in the outbox, each of which the run matches.
  std::vector<std::pair<std::string, std::string>> files = {{"export.csv", "id;name\n1;x\n"}};
  bool implicit_tls = false;  // the server's scripts must start with StartTLS then
  std::string from = "robot@example.org";
  std::vector<std::string> to = {"ops@example.org"};
  std::vector<std::string> copy;
  std::vector<std::string> blind_copy;
};

struct Outcome {
  testing::BinaryRun run;
  // The first connection the server recorded. It stays default-constructed when the run never
  // connected.
  ConnectionRecord record;
  std::vector<std::string> errors;  // the log file's error lines, without time stamps
  size_t files_left = 0;            // how many of the files are still in the outbox
};

// Runs the binary with `setup` against a server running `scripts` (one
// script, or none when the run must not connect).
Outcome RunAgainst(std::vector<Script> scripts, const RunSetup& setup) {
  Outcome out;
  // Each call makes its own temporary directory, so no two runs share an outbox, config or log.
  testing::TempDir dir;
  const std::string source = dir.Join("outbox");
  EXPECT_EQ(::mkdir(source.c_str(), 0755), 0);
  for (const auto& [name, content] : setup.files) testing::WriteFile(source + "/" + name, content);
  // The server is started before the config is written, because the port it listens on is needed
  // there.
  auto server = ScriptedServer::Start(std::move(scripts));
  // If the server cannot start, the failure is recorded and an empty Outcome is returned. The
  // caller's expectations then fail instead of the test dereferencing a missing server.
  if (!server.ok()) {
    ADD_FAILURE() << server.error().message();
    return out;
  }
  config::appConfig c;
  // Implicit TLS connects by name so that the localhost test certificate can be verified. Plain
  // runs use the loopback address.
  c.SMTP.Host = setup.implicit_tls ? "localhost" : "127.0.0.1";
  c.SMTP.Port = (*server)->port();
  c.SMTP.SSL = setup.implicit_tls;
  c.SMTP.HeloName = setup.helo_name;
  // The expected AUTH lines in the tests below are what the client sends for these credentials;
  // changing them breaks every login comparison.
  c.SMTP.Username = "larkpost";
  c.SMTP.Password = "Tr0ub4dor&3-horse";
  c.Mail.From = setup.from;
  c.Mail.To = setup.to;
  c.Mail.Copy = setup.copy;
  c.Mail.BlindCopy = setup.blind_copy;
  c.Mail.Subject = "Export";
  c.Mail.Body = setup.body;
  c.Files.Source = source;
  // A pattern of a single dot matches any non-empty name, so every file written above is picked
  // up.
  c.Files.SourceRegex = ".";
  // Deleting sent files is what lets files_left show the outcome: none remain after an accepted
  // message, and they stay in place after a failure.
  c.Files.DeleteSourceFiles = true;
  c.SendWithoutFiles = setup.files.empty();
  testing::WriteConfigFile(dir.Join("config.json"), c);
  testing::BinaryOptions options;
  // Points the child's certificate checks at the test CA. Only the implicit_tls runs use it.
  options.env = {"SSL_CERT_FILE=" + testing::TestCerts::Get().ca_file()};
  out.run = testing::RunBinary({"-config", dir.Join("config.json"), "-log", dir.Join("log")},
                               options);
  // Only the first connection record is kept; with no connection, record keeps its defaults and
  // received is empty.
  const auto& records = (*server)->Finish();
  if (!records.empty()) out.record = records[0];
  const std::string log = testing::ReadFile(dir.Join("log"));
  // Walks the log one newline-terminated line at a time; a final line without a newline is
  // ignored.
  for (size_t pos = 0, end; (end = log.find('\n', pos)) != std::string::npos; pos = end + 1) {
    const std::string line = log.substr(pos, end - pos);
    // Error lines are found by the level tag that follows the time stamp. The 9 is the length of
    // "][error] ", so only the message text is kept.
    const size_t at = line.find("][error] ");
    if (at != std::string::npos) out.errors.push_back(line.substr(at + 9));
  }
  for (const auto& file : setup.files) {
    struct stat st;
    // A file that still exists after the run counts as left, whether or not the run tried to send
    // it.
    if (::stat((source + "/" + file.first).c_str(), &st) == 0) ++out.files_left;
  }
  return out;
}

TEST(ServerDialogue, BinaryAgainstServersThatStretchTheRules) {
  // Each received data block is replaced by this marker before comparison. The cases therefore
  // check the order of commands, not the message bytes.
  const std::string delivered = "<the message>";
  struct Case {
    const char* name;
    Script server;
    std::string helo_name;
    std::vector<std::string> received;  // the message data as `delivered`
    std::vector<std::string> errors;
  };
  const std::vector<std::string> plain_delivery = {
      "EHLO localhost\r\n", kAuthPlainLine, "MAIL FROM:<robot@example.org>\r\n",
      "RCPT TO:<ops@example.org>\r\n", "DATA\r\n", delivered, "QUIT\r\n"};
  // Derived from plain_delivery: index 1 becomes AUTH LOGIN, and the two base64 answers are
  // inserted after it. That moves MAIL FROM to index 4, which then carries BODY=8BITMIME because
  // the server advertises 8bitmime in lower case.
  std::vector<std::string> lower_case_delivery = plain_delivery;
  lower_case_delivery[1] = "AUTH LOGIN\r\n";
  lower_case_delivery.insert(lower_case_delivery.begin() + 2,
                             {"bGFya3Bvc3Q=\r\n", "VHIwdWI0ZG9yJjMtaG9yc2U=\r\n"});
  lower_case_delivery[4] = "MAIL FROM:<robot@example.org> BODY=8BITMIME\r\n";
  std::vector<std::string> fqdn_delivery = plain_delivery;
  // Setting helo_name changes only the EHLO line; the rest of the dialogue matches plain_delivery.
  fqdn_delivery[0] = "EHLO client.example.org\r\n";

  // Appended to errors that stem from a refused EHLO name, so that the log names the key to
  // change.
  const std::string helo_hint = " (set smtp.helo_name to this machine's fully qualified name)";
  // Postfix's reject_non_fqdn_helo_hostname, applied at RCPT as it does.
  auto fqdn_check = [](const std::string& line, const ConnectionRecord& rec) -> Script {
    if (!line.starts_with("RCPT")) return {};
    // received.front() is the EHLO line the client sent. A dot anywhere in it counts as fully
    // qualified, and only then does RCPT get the usual answer.
    if (rec.received.front().find('.') != std::string::npos) return {};
    // Refused at RCPT, so the expected error is reported "during rcpt to", followed by the hint.
    return {SendLine("504 5.5.2 <localhost>: Helo command rejected: need fully-qualified hostname")};
  };
  Case cases[] = {
      {"replies that are bare codes", BareCodeServer(), "", plain_delivery, {}},
      {"keywords and mechanisms in lower case",
       Server({"auth login plain", "8bitmime"}, nullptr), "", lower_case_delivery, {}},
      {"credentials refused: one QUIT, no cancel line, one error",
       Server({"AUTH PLAIN"},
              [](const std::string& line, const ConnectionRecord&) -> Script {
                // Only AUTH is refused. The expected dialogue shows QUIT coming straight after it.
                if (!line.starts_with("AUTH")) return {};
                return {SendLine("535 5.7.8 Error: authentication failed: authentication failure")};
              }),
       "",
       {"EHLO localhost\r\n", kAuthPlainLine, "QUIT\r\n"},
       {"Failed to send mail: SMTP error (during auth): 535 5.7.8 Error: authentication failed: "
        "authentication failure"}},
      {"LOGIN challenged after the password: one cancel line, one QUIT, one error",
       Server({"AUTH LOGIN"},
              [](const std::string& line, const ConnectionRecord&) -> Script {
                // The server sends a challenge, reads a line, sends a second challenge, reads
                // another line, then sends a third challenge the client has no answer for. The
                // expected dialogue has the client reply with a lone "*".
                if (line == "AUTH LOGIN") {
                  return {SendLine("334 VXNlcm5hbWU6"), ReadLine(), SendLine("334 UGFzc3dvcmQ6"),
                          ReadLine(), SendLine("334 TW9yZT8=")};
                }
                // The cancel line gets a 501. The logged error still names the unexpected
                // challenge, not this reply.
                if (line == "*") return {SendLine("501 5.7.0 Authentication aborted")};
                return {};
              }),
       "",
       {"EHLO localhost\r\n", "AUTH LOGIN\r\n", "bGFya3Bvc3Q=\r\n", "VHIwdWI0ZG9yJjMtaG9yc2U=\r\n",
        "*\r\n", "QUIT\r\n"},
       {"Failed to send mail: SMTP error (during auth): unexpected server challenge"}},
      {"no mechanism in common", Server({"AUTH CRAM-MD5 XOAUTH2"}, nullptr), "",
       {"EHLO localhost\r\n", "QUIT\r\n"},
       {"Failed to send mail: SMTP error (during auth): the server offers no supported "
        "mechanism (offered: CRAM-MD5 XOAUTH2)"}},
      {"fully qualified EHLO name required, helo_name unset", Server({"AUTH PLAIN"}, fqdn_check),
       "",
       {"EHLO localhost\r\n", kAuthPlainLine, "MAIL FROM:<robot@example.org>\r\n",
        "RCPT TO:<ops@example.org>\r\n", "QUIT\r\n"},
       {"Failed to send mail: SMTP error (during rcpt to): 504 5.5.2 <localhost>: Helo command "
        "rejected: need fully-qualified hostname" + helo_hint}},
      {"fully qualified EHLO name required, helo_name set", Server({"AUTH PLAIN"}, fqdn_check),
       "client.example.org", fqdn_delivery, {}},
      {"EHLO and HELO name refused at once",
       Server({"AUTH PLAIN"},
              [](const std::string& line, const ConnectionRecord&) -> Script {
                // Both EHLO and the HELO fallback are refused, so AUTH is never reached. The
                // expected dialogue ends after HELO with no QUIT read, and two error lines are
                // logged, the first of them during quit.
                if (!line.starts_with("EHLO") && !line.starts_with("HELO")) return {};
                return {SendLine("504 5.5.2 <localhost>: Helo command rejected: need "
                                 "fully-qualified hostname")};
              }),
       "",
       {"EHLO localhost\r\n", "HELO localhost\r\n"},
       {"smtp.SendMail: SMTP error (during quit): 504 5.5.2 <localhost>: Helo command rejected: "
        "need fully-qualified hostname",
        "Failed to send mail: SMTP error (during auth): 504 5.5.2 <localhost>: Helo command "
        "rejected: need fully-qualified hostname" + helo_hint}},
      // Postfix with smtpd_tls_auth_only: AUTH appears only over TLS.
      {"AUTH offered only after STARTTLS", Server({"STARTTLS"}, nullptr), "",
       {"EHLO localhost\r\n", "QUIT\r\n"},
       {"Failed to send mail: SMTP error (during auth): the server offers no supported mechanism "
        "(offered: none) (the server offers AUTH only after STARTTLS: set smtp.tls)"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Moving c.server out is why cases is not const: each script is consumed by exactly one run.
    Outcome out = RunAgainst({std::move(c.server)}, RunSetup{.helo_name = c.helo_name});
    // A case that expects no error lines must exit 0, and one that expects any must exit 1. On a
    // mismatch, the binary's output is printed.
    EXPECT_EQ(out.run.exit_status, c.errors.empty() ? 0 : 1) << out.run.out << out.run.err;
    std::vector<std::string> received = out.record.received;
    // Only a data block ends with CRLF dot CRLF, so this replaces that block and nothing else.
    for (std::string& entry : received) {
      if (entry.ends_with("\r\n.\r\n")) entry = delivered;
    }
    EXPECT_EQ(received, c.received);
    // The scripted server itself must have run its script without error.
    EXPECT_EQ(out.record.error, "");
    EXPECT_EQ(out.errors, c.errors);
    // The default setup has one file: it is deleted after an accepted message and stays after any
    // failure.
    EXPECT_EQ(out.files_left, c.errors.empty() ? 0u : 1u);
  }
}

TEST(ServerDialogue, InvalidHeloNameFailsTheLoadNamingTheKey) {
  // No scripts are given, because loading the config must fail before the run connects anywhere.
  Outcome out = RunAgainst({}, RunSetup{.helo_name = "client example.org"});
  EXPECT_EQ(out.run.exit_status, 1);
  EXPECT_EQ(out.errors, std::vector<std::string>{
                            "Could not decode configuration: smtp.helo_name: found a string that "
                            "contains a blank; expected a domain name (such as mail.example.com) "
                            "or an address literal (such as [192.0.2.1])"});
  // The file stays, since nothing was sent.
  EXPECT_EQ(out.files_left, 1u);
}

// Addresses as people write them: the envelope carries each bare address with
// its domain in A-labels; SMTPUTF8 is declared only for a local part that is
// not ASCII, and such a message is never offered to a server without it.
TEST(ServerDialogue, InternationalAddressesInTheEnvelope) {
  const std::string delivered = "<the message>";
  // A display name with an address whose local part and domain both contain non-ASCII bytes,
  // written as UTF-8.
  const std::string joerg = "J\xC3\xB6rg <j\xC3\xB6rg@b\xC3\xBC" "cher.example>";
  struct Case {
    const char* name;
    std::vector<std::string> extensions;
    RunSetup setup;
    std::vector<std::string> received;  // the message data as `delivered`
    std::vector<std::string> errors;
    // Whether every byte of the message header is below 0x80. It is true unless a case says
    // otherwise.
    bool head_7bit = true;
  };
  // Only the second case puts a non-ASCII local part into a visible header. The third case keeps
  // it in blind copy, out of the header. The fourth case is refused by the client before MAIL, so
  // the server reads only EHLO, AUTH and QUIT.
  const Case cases[] = {
      {"display names and IDNA domains, all ASCII: no SMTPUTF8 although offered",
       {"AUTH PLAIN", "8BITMIME", "SMTPUTF8"},
       RunSetup{.from = "Exports <exports@b\xC3\xBC" "cher.example>",
                .to = {"Anna A. <anna@example.com>"},
                .copy = {"\"Last, First\" <lf@stra\xC3\x9F" "e.de>"},
                .blind_copy = {"audit@B\xC3\xBC" "cher.example"}},
       {"EHLO localhost\r\n", kAuthPlainLine,
        "MAIL FROM:<exports@xn--bcher-kva.example> BODY=8BITMIME\r\n",
        "RCPT TO:<anna@example.com>\r\n", "RCPT TO:<lf@xn--strae-oqa.de>\r\n",
        "RCPT TO:<audit@xn--bcher-kva.example>\r\n", "DATA\r\n", delivered, "QUIT\r\n"},
       {}},
      {"a UTF-8 local part, SMTPUTF8 offered: declared",
       {"AUTH PLAIN", "8BITMIME", "SMTPUTF8"},
       RunSetup{.to = {joerg}},
       {"EHLO localhost\r\n", kAuthPlainLine,
        "MAIL FROM:<robot@example.org> BODY=8BITMIME SMTPUTF8\r\n",
        "RCPT TO:<j\xC3\xB6rg@xn--bcher-kva.example>\r\n", "DATA\r\n", delivered, "QUIT\r\n"},
       {},
       false},
      {"a UTF-8 local part in blind copy only: declared, the header stays 7-bit",
       {"AUTH PLAIN", "SMTPUTF8"},
       RunSetup{.blind_copy = {"j\xC3\xB6rg@example.de"}},
       {"EHLO localhost\r\n", kAuthPlainLine, "MAIL FROM:<robot@example.org> SMTPUTF8\r\n",
        "RCPT TO:<ops@example.org>\r\n", "RCPT TO:<j\xC3\xB6rg@example.de>\r\n", "DATA\r\n",
        delivered, "QUIT\r\n"},
       {}},
      {"a UTF-8 local part, SMTPUTF8 not offered: refused before MAIL",
       {"AUTH PLAIN", "8BITMIME"},
       RunSetup{.to = {"ops@example.org", joerg}},
       {"EHLO localhost\r\n", kAuthPlainLine, "QUIT\r\n"},
       {"Failed to send mail: SMTP error (during mail from): the address "
        "\"j\xC3\xB6rg@xn--bcher-kva.example\" needs the server's SMTPUTF8 extension, which it "
        "does not offer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case runs against the plain accepting server, with only its extension list changed.
    Outcome out = RunAgainst({Server(c.extensions, nullptr)}, c.setup);
    EXPECT_EQ(out.run.exit_status, c.errors.empty() ? 0 : 1) << out.run.out << out.run.err;
    std::vector<std::string> received = out.record.received;
    for (std::string& entry : received) {
      if (!entry.ends_with("\r\n.\r\n")) continue;
      // The header is everything before the first blank line; if there is none, substr takes the
      // whole block.
      const std::string head = entry.substr(0, entry.find("\r\n\r\n"));
      EXPECT_EQ(std::all_of(head.begin(), head.end(),
                            [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }),
                c.head_7bit)
          << head;
      entry = delivered;
    }
    EXPECT_EQ(received, c.received);
    EXPECT_EQ(out.errors, c.errors);
    EXPECT_EQ(out.files_left, c.errors.empty() ? 0u : 1u);
  }
}

// The number after " SIZE=" in the MAIL line the server read; 0 when none.
uint64_t DeclaredSize(const ConnectionRecord& rec) {
  // The first MAIL line that carries SIZE decides. std::stoull reads the digits and stops at the
  // CRLF or at a following parameter.
  for (const std::string& line : rec.received) {
    if (!line.starts_with("MAIL FROM:")) continue;
    const size_t at = line.find(" SIZE=");
    if (at != std::string::npos) return std::stoull(line.substr(at + 6));
  }
  return 0;
}

// Covers dot-stuffing (lines opening with one or two dots, and a lone dot line), mixed line
// endings, non-ASCII text and a 200-character line.
const std::string kTrickyBody =
    ".a line that starts with a dot\nbare line feeds\rand a lone return\r\n..two dots\n"
    "Grüße aus Köln, 5 €\n" + std::string(200, 'x') + "\n.\n";

std::vector<std::pair<std::string, std::string>> TrickyFiles() {
  // The 100,000 bytes are built by a fixed formula, so every run attaches the same content. It
  // includes zero bytes, since i = 0 gives 0.
  std::string binary(100000, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919) >> 3);
  // Adds a CSV that opens with a dot and a file name with non-ASCII letters, spaces and
  // parentheses.
  return {{"export.csv", ".1;dot\n2;x\n"}, {"Übersicht März 2026 (Entwurf).csv", "a;b\n"},
          {"data.bin", binary}};
}

TEST(ServerDialogue, DeclaresExactlyTheSizeOfTheMessageTheServerReceives) {
  struct Case {
    const char* name;
    std::vector<std::string> extensions;
    std::string body;
    std::vector<std::pair<std::string, std::string>> files;
  };
  // A bare SIZE, SIZE 0 and a 10 MiB limit must all let these messages through. The last case
  // sends neither text nor attachments.
  const Case cases[] = {
      {"text only, SIZE without a limit", {"AUTH PLAIN", "SIZE"}, kTrickyBody, {}},
      {"attachments only, SIZE 0", {"AUTH PLAIN", "SIZE 0"}, "", TrickyFiles()},
      {"text and attachments, under the limit", {"AUTH PLAIN", "8BITMIME", "SIZE 10485760"},
       kTrickyBody, TrickyFiles()},
      {"neither text nor attachments", {"AUTH PLAIN", "SIZE"}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = RunAgainst({Server(c.extensions, nullptr)},
                             RunSetup{.body = c.body, .files = c.files});
    EXPECT_EQ(out.run.exit_status, 0) << out.run.out << out.run.err;
    EXPECT_EQ(out.errors, std::vector<std::string>{});
    // Seven lines: EHLO, AUTH, MAIL, RCPT, DATA, the data block and QUIT. That fixes index 2 as
    // MAIL and index 5 as the data.
    ASSERT_EQ(out.record.received.size(), 7u);
    const uint64_t declared = DeclaredSize(out.record);
    // Only the case that lists 8BITMIME second advertises it, so only that MAIL line carries the
    // BODY parameter.
    const bool eight_bit = c.extensions[1] == "8BITMIME";
    // The MAIL line must hold exactly these parameters in this order; the declared number is taken
    // from that same line.
    EXPECT_EQ(out.record.received[2],
              fmt::format("MAIL FROM:<robot@example.org>{} SIZE={}\r\n",
                          eight_bit ? " BODY=8BITMIME" : "", declared));
    // The declared size must equal the data the server received with dot-stuffing undone.
    EXPECT_EQ(Unstuffed(out.record.received[5]).size(), declared);
    EXPECT_EQ(out.files_left, 0u);
  }
}

TEST(ServerDialogue, AMessageOverTheServersLimitIsNeverOffered) {
  // A 1,000-byte limit, far below any one of the three files plus the text.
  Outcome out = RunAgainst({Server({"AUTH PLAIN", "SIZE 1000"}, nullptr)},
                           RunSetup{.body = kTrickyBody, .files = TrickyFiles()});
  EXPECT_EQ(out.run.exit_status, 1);
  // Nothing is offered: the client rejects the size before MAIL, so only EHLO, AUTH and QUIT reach
  // the server.
  EXPECT_EQ(out.record.received,
            (std::vector<std::string>{"EHLO localhost\r\n", kAuthPlainLine, "QUIT\r\n"}));
  // Each file is too large for a message of its own: each stays, named.
  ASSERT_EQ(out.errors.size(), 3u);
  for (const std::string& error : out.errors) {
    // The file name varies, so the pattern fixes the remaining wording, including the thousands
    // separators.
    EXPECT_THAT(error, ::testing::MatchesRegex("Could not send source file \".+\": a message with "
                                               "it alone would be [0-9,]+ bytes; the server "
                                               "accepts at most 1,000 \\(SIZE\\), of which "
                                               "999 are kept for the servers' trace fields"));
  }
  // All three files stay in the outbox.
  EXPECT_EQ(out.files_left, 3u);
}

// A server that refuses in the middle of the upload and closes the
// connection: the log says why, not just "Broken pipe".
TEST(ServerDialogue, ARefusalInTheMiddleOfTheUploadKeepsItsReason) {
  const std::string refusal = "552 5.3.4 Message size exceeds fixed limit";
  // Larger than the socket buffers on both sides hold, so the client is
  // still writing when the server gives up.
  const std::vector<std::pair<std::string, std::string>> large = {
      {"export.bin", std::string(24 << 20, '\x5a')}};
  struct Case {
    const char* name;
    size_t read;  // the data the server reads first; 0: all but its last 100 bytes
    bool tls;
  };
  const Case cases[] = {
      {"early", 1000, false},
      {"after 1 MiB", 1 << 20, false},
      {"after 1 MiB over TLS", 1 << 20, true},
      {"just before the end", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures c by reference and changes only the DATA answer. After 354 the server reads part of
    // the data, sends the refusal and closes while the client is still writing.
    auto refuse = [&](const std::string& line, const ConnectionRecord& rec) -> Script {
      if (line != "DATA") return {};
      // With read 0, the count comes from the size the client declared. For example, a declared
      // 30,000,000 makes the server read 29,999,900 bytes.
      const size_t read = c.read > 0 ? c.read : DeclaredSize(rec) - 100;
      return {SendLine("354 go on"), testing::ReadDataPart(read), SendLine(refusal), Close()};
    };
    Script server = Server({"AUTH PLAIN", "SIZE"}, refuse);
    // For TLS the StartTLS step goes in front of the whole script, as RunSetup requires for
    // implicit_tls.
    if (c.tls) {
      server.insert(server.begin(), testing::StartTLS(testing::TestCerts::Get().NewServerCtx(
                                        testing::TestCert::kLocalhost)));
    }
    Outcome out = RunAgainst({std::move(server)}, RunSetup{.files = large, .implicit_tls = c.tls});
    EXPECT_EQ(out.run.exit_status, 1);
    EXPECT_EQ(out.files_left, 1u);
    ASSERT_FALSE(out.errors.empty());
    // With read 0, the client may finish writing before the refusal arrives, so only the end of
    // the last error line is checked.
    if (c.read == 0) {
      // The whole message may be out before the server answers; then the
      // refusal is the verdict on it.
      EXPECT_TRUE(out.errors.back().ends_with(refusal)) << out.errors.back();
      continue;
    }
    // Exactly one error line, reported during data, with the server's refusal as its reason.
    EXPECT_EQ(out.errors, std::vector<std::string>{"Failed to send mail: SMTP error (during data): " +
                                                   refusal});
    // Six records: EHLO, AUTH, MAIL, RCPT, DATA and the partial data. Index 5 is thus the part the
    // server read.
    ASSERT_EQ(out.record.received.size(), 6u);
    EXPECT_EQ(out.record.received[5].size(), c.read);  // and no QUIT after it
  }
}

}  // namespace
}  // namespace larkpost::app
