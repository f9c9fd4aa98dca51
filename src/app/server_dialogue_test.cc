// The built binary against scripted servers that use what the SMTP rules
// allow and real servers do: replies that are bare codes, keywords in lower
// case, a refused login, a login that asks once too often, no mechanism in
// common, a check for a fully qualified EHLO name. Each run is checked on
// the wire (what the server read), in the log (exactly which error lines)
// and on disk (the sent file handled only after an accepted message).
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/config_file.h"
#include "testing/good_server.h"
#include "testing/run_binary.h"
#include "testing/run_fixture.h"
#include "testing/scripted_server.h"
#include "testing/temp_dir.h"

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

constexpr const char* kAuthPlainLine = "AUTH PLAIN AGxhcmtwb3N0AFRyMHViNGRvciYzLWhvcnNl\r\n";

// A server that accepts everything, with `change` answering the lines it
// wants to answer differently (an empty script: the usual answer).
Script Server(std::vector<std::string> extensions,
              std::function<Script(const std::string&, const ConnectionRecord&)> change) {
  testing::GoodServerOptions options;
  options.extensions = std::move(extensions);
  Responder good = testing::GoodResponder(options);
  return {SendLine("220 localhost ESMTP scripted"),
          testing::Respond([good, change](const std::string& line, const ConnectionRecord& rec) {
            Script changed = change ? change(line, rec) : Script{};
            return changed.empty() ? good(line, rec) : changed;
          })};
}

// Replies of bare codes only, after a greeting of one.
Script BareCodeServer() {
  return {SendLine("220"),
          testing::Respond([](const std::string& line, const ConnectionRecord&) -> Script {
            if (line.starts_with("EHLO")) return {Send("250-localhost\r\n250-AUTH PLAIN\r\n250\r\n")};
            if (line.starts_with("AUTH")) return {SendLine("235")};
            if (line.starts_with("DATA")) return {SendLine("354"), ReadData(), SendLine("250")};
            if (line == "QUIT") return {SendLine("221"), Close()};
            return {SendLine("250")};
          })};
}

struct Outcome {
  testing::BinaryRun run;
  ConnectionRecord record;
  std::vector<std::string> errors;  // the log file's error lines, without time stamps
  bool file_left = false;           // the matched file is still in the source folder
};

// Runs the binary with `helo_name` against a server running `scripts` (one
// script, or none when the run must not connect).
Outcome RunAgainst(std::vector<Script> scripts, const std::string& helo_name) {
  Outcome out;
  testing::TempDir dir;
  const std::string source = dir.Join("outbox");
  EXPECT_EQ(::mkdir(source.c_str(), 0755), 0);
  testing::WriteFile(source + "/export.csv", "id;name\n1;x\n");
  auto server = ScriptedServer::Start(std::move(scripts));
  if (!server.ok()) {
    ADD_FAILURE() << server.error().message();
    return out;
  }
  appConfig c;
  c.SMTP.Host = "127.0.0.1";
  c.SMTP.Port = (*server)->port();
  c.SMTP.HeloName = helo_name;
  c.SMTP.Username = "larkpost";
  c.SMTP.Password = "Tr0ub4dor&3-horse";
  c.Mail.From = "robot@example.org";
  c.Mail.To = {"ops@example.org"};
  c.Mail.Subject = "Export";
  c.Files.Source = source;
  c.Files.SourceRegex = "^export";
  c.Files.DeleteSourceFiles = true;
  testing::WriteFile(dir.Join("config.json"), testing::ConfigFileText(c));
  out.run = testing::RunBinary({"-config", dir.Join("config.json"), "-log", dir.Join("log")});
  const auto& records = (*server)->Finish();
  if (!records.empty()) out.record = records[0];
  const std::string log = testing::ReadFile(dir.Join("log"));
  for (size_t pos = 0, end; (end = log.find('\n', pos)) != std::string::npos; pos = end + 1) {
    const std::string line = log.substr(pos, end - pos);
    const size_t at = line.find("][error] ");
    if (at != std::string::npos) out.errors.push_back(line.substr(at + 9));
  }
  struct stat st;
  out.file_left = ::stat((source + "/export.csv").c_str(), &st) == 0;
  return out;
}

TEST(ServerDialogue, BinaryAgainstServersThatStretchTheRules) {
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
  std::vector<std::string> lower_case_delivery = plain_delivery;
  lower_case_delivery[1] = "AUTH LOGIN\r\n";
  lower_case_delivery.insert(lower_case_delivery.begin() + 2,
                             {"bGFya3Bvc3Q=\r\n", "VHIwdWI0ZG9yJjMtaG9yc2U=\r\n"});
  lower_case_delivery[4] = "MAIL FROM:<robot@example.org> BODY=8BITMIME\r\n";
  std::vector<std::string> fqdn_delivery = plain_delivery;
  fqdn_delivery[0] = "EHLO client.example.org\r\n";

  // Postfix's reject_non_fqdn_helo_hostname, applied at RCPT as it does.
  auto fqdn_check = [](const std::string& line, const ConnectionRecord& rec) -> Script {
    if (!line.starts_with("RCPT")) return {};
    if (rec.received.front().find('.') != std::string::npos) return {};
    return {SendLine("504 5.5.2 <localhost>: Helo command rejected: need fully-qualified hostname")};
  };
  Case cases[] = {
      {"replies that are bare codes", BareCodeServer(), "", plain_delivery, {}},
      {"keywords and mechanisms in lower case",
       Server({"auth login plain", "8bitmime"}, nullptr), "", lower_case_delivery, {}},
      {"credentials refused: one QUIT, no cancel line, one error",
       Server({"AUTH PLAIN"},
              [](const std::string& line, const ConnectionRecord&) -> Script {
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
                if (line == "AUTH LOGIN") {
                  return {SendLine("334 VXNlcm5hbWU6"), ReadLine(), SendLine("334 UGFzc3dvcmQ6"),
                          ReadLine(), SendLine("334 TW9yZT8=")};
                }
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
        "rejected: need fully-qualified hostname"}},
      {"fully qualified EHLO name required, helo_name set", Server({"AUTH PLAIN"}, fqdn_check),
       "client.example.org", fqdn_delivery, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = RunAgainst({std::move(c.server)}, c.helo_name);
    EXPECT_EQ(out.run.exit_status, c.errors.empty() ? 0 : 1) << out.run.out << out.run.err;
    std::vector<std::string> received = out.record.received;
    for (std::string& entry : received) {
      if (entry.ends_with("\r\n.\r\n")) entry = delivered;
    }
    EXPECT_EQ(received, c.received);
    EXPECT_EQ(out.record.error, "");
    EXPECT_EQ(out.errors, c.errors);
    EXPECT_EQ(out.file_left, !c.errors.empty());
  }
}

TEST(ServerDialogue, InvalidHeloNameFailsTheLoadNamingTheKey) {
  Outcome out = RunAgainst({}, "client example.org");
  EXPECT_EQ(out.run.exit_status, 1);
  EXPECT_EQ(out.errors, std::vector<std::string>{
                            "Could not decode configuration: smtp.helo_name: found a string that "
                            "contains a blank; expected a domain name (such as mail.example.com) "
                            "or an address literal (such as [192.0.2.1])"});
  EXPECT_TRUE(out.file_left);
}

}  // namespace
}  // namespace larkpost::app
