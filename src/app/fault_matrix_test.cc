// The fault matrix: the built binary against a scripted server that fails at
// every step of the dialogue, in every way a server can. Whatever the server
// does before it accepted the message (250 to the end of the data), the run
// fails, leaves the source folder exactly as it was and never has a message
// delivered that the server did not accept. It fails with 75 when the
// failure may pass by itself (the server closed, went silent or answered
// 4xx) and with 1 after a 5xx refusal. A QUIT that fails after
// the acceptance is a warning: the files are handled and the status is 0. No
// run logs any form of the password.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mime/base64.h"
#include "testing/config_file.h"
#include "testing/run_binary.h"
#include "testing/run_fixture.h"
#include "testing/scripted_server.h"
#include "testing/stuck_listener.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace larkpost::app {
namespace {

using testing::Close;
using testing::ConnectionRecord;
using testing::Script;
using testing::ScriptedServer;
using testing::SendLine;
using testing::StallThenClose;
using testing::TestCert;
using testing::TestCerts;

constexpr const char* kUser = "larkpost";
constexpr const char* kPassword = "Tr0ub4dor&3-horse";
constexpr std::chrono::milliseconds kStallTime{30};

// What the server does at the fault.
enum class Act {
  kClose,
  kStall,
  k4xx,
  k5xx,
  kSilent,  // answers nothing more, but reads on until the client gives up
  kDeaf,    // reads nothing more (and answers nothing) until the test ends
};

// Where the fault strikes.
enum class At {
  kNone,         // no fault: the control run
  kConnect,      // in place of the greeting
  kTlsConnect,   // implicit TLS: in place of the handshake
  kGreeted,      // after the greeting, before reading EHLO
  kEhlo,         // the reply to EHLO
  kHelo,         // the reply to HELO, after EHLO was refused
  kStartTls,     // the reply to STARTTLS
  kHandshake,    // after "220" to STARTTLS, in place of the handshake
  kEhloOverTls,  // the reply to EHLO after STARTTLS
  kAuthPlain,    // the reply to "AUTH PLAIN <response>"
  kAuthLogin,    // the reply to "AUTH LOGIN"
  kLoginUser,    // the reply to the username
  kLoginPass,    // the reply to the password
  kMail,         // the reply to MAIL
  kRcpt,         // the reply to the index-th RCPT (from 1)
  kData,         // the reply to DATA
  kInData,       // after `lines` lines of message data (0: right after 354)
  kEndOfData,    // the reply to the end-of-data line
  kQuit,         // the reply to QUIT, after the message was accepted
  kNoAccept,     // the connect cannot complete: a full backlog that never accepts
};

enum class Mode { kPlain, kStartTls, kImplicitTls };

struct Cell {
  std::string name;
  Mode mode;
  At at;
  Act act;
  int index = 0;  // kRcpt
  int lines = 0;  // kInData
};

// The dialogue's steps, each with the connection mode it needs and whether a
// reply is due there (then the server may also answer 4xx or 5xx).
struct StepRow {
  std::string name;
  Mode mode;
  At at;
  bool reply_due;
  int index = 0;
  int lines = 0;
};

std::vector<StepRow> Steps() {
  std::vector<StepRow> steps = {
      {"connect", Mode::kPlain, At::kConnect, true},
      {"implicit TLS handshake", Mode::kImplicitTls, At::kTlsConnect, false},
      {"connect over implicit TLS", Mode::kImplicitTls, At::kConnect, true},
      {"after the greeting", Mode::kPlain, At::kGreeted, false},
      {"EHLO", Mode::kPlain, At::kEhlo, true},
      {"HELO after EHLO refused", Mode::kPlain, At::kHelo, true},
      {"STARTTLS", Mode::kStartTls, At::kStartTls, true},
      {"STARTTLS handshake", Mode::kStartTls, At::kHandshake, false},
      {"EHLO over STARTTLS", Mode::kStartTls, At::kEhloOverTls, true},
      {"AUTH PLAIN", Mode::kPlain, At::kAuthPlain, true},
      {"AUTH LOGIN", Mode::kPlain, At::kAuthLogin, true},
      {"LOGIN username", Mode::kPlain, At::kLoginUser, true},
      {"LOGIN password", Mode::kPlain, At::kLoginPass, true},
      {"AUTH PLAIN over STARTTLS", Mode::kStartTls, At::kAuthPlain, true},
      {"LOGIN password over implicit TLS", Mode::kImplicitTls, At::kLoginPass, true},
      {"MAIL", Mode::kPlain, At::kMail, true},
  };
  for (int i = 1; i <= 4; ++i) {
    steps.push_back({fmt::format("RCPT {}", i), Mode::kPlain, At::kRcpt, true, i});
  }
  steps.push_back({"DATA", Mode::kPlain, At::kData, true});
  for (Mode mode : {Mode::kPlain, Mode::kImplicitTls}) {
    // Right after 354; inside the header; past the first full output
    // buffer (about 100 KiB); deep inside the large attachment (about 230 KiB).
    for (int lines : {0, 1, 1300, 3000}) {
      steps.push_back({fmt::format("data after {} lines{}", lines,
                                   mode == Mode::kPlain ? "" : " over implicit TLS"),
                       mode, At::kInData, false, 0, lines});
    }
  }
  steps.push_back({"end of data", Mode::kPlain, At::kEndOfData, true});
  steps.push_back({"end of data over implicit TLS", Mode::kImplicitTls, At::kEndOfData, true});
  steps.push_back({"QUIT after the message was accepted", Mode::kPlain, At::kQuit, true});
  steps.push_back({"QUIT over STARTTLS", Mode::kStartTls, At::kQuit, true});
  return steps;
}

// For gtest's messages and test names.
void PrintTo(const StepRow& row, std::ostream* os) { *os << row.name; }
std::string TestName(const ::testing::TestParamInfo<StepRow>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// The cells of one step: each action the step allows.
std::vector<Cell> CellsOf(const StepRow& s) {
  std::vector<Cell> cells;
  for (Act act : {Act::kClose, Act::kStall, Act::k4xx, Act::k5xx}) {
    if (!s.reply_due && (act == Act::k4xx || act == Act::k5xx)) continue;
    constexpr const char* kActNames[] = {"close", "stall then close", "4xx", "5xx"};
    cells.push_back({fmt::format("{}: {}", s.name, kActNames[static_cast<int>(act)]), s.mode, s.at,
                     act, s.index, s.lines});
  }
  return cells;
}

// Plays a server that accepts everything but fails as `cell` says. The
// 4xx and 5xx replies echo the client's line, as careless servers do, so
// the client's care with credentials in error texts is tested too.
class FaultyServer {
 public:
  FaultyServer(Cell cell, std::shared_ptr<SSL_CTX> ctx, bool login_first)
      : cell_(std::move(cell)), ctx_(std::move(ctx)), login_first_(login_first) {}

  /// Makes the server slow: every reply comes `pause` late, and the message
  /// data is read at a slow but steady pace.
  void SetSlow(std::chrono::milliseconds pause) { slow_ = pause; }

  Script MakeScript() {
    Script script;
    if (slow_.count() > 0) script.push_back(testing::Pause(slow_));
    if (cell_.mode == Mode::kImplicitTls) {
      if (cell_.at == At::kTlsConnect) return fault("");
      script.push_back(testing::StartTLS(ctx_));
    }
    if (cell_.at == At::kConnect) {
      Script f = fault("");
      script.insert(script.end(), f.begin(), f.end());
      return script;
    }
    script.push_back(SendLine("220 localhost ESMTP faulty"));
    if (cell_.at == At::kGreeted) {
      Script f = fault("");
      script.insert(script.end(), f.begin(), f.end());
      return script;
    }
    script.push_back(testing::Respond([this](const std::string& line, const ConnectionRecord& rec) {
      Script steps = answer(line, rec);
      if (slow_.count() > 0) steps.insert(steps.begin(), testing::Pause(slow_));
      return steps;
    }));
    return script;
  }

  /// Whether the dialogue reached the fault while the server answered the
  /// client. Written by the server thread; read it after Finish().
  bool fired() const { return fired_; }

 private:
  enum class Phase { kCommand, kLoginUser, kLoginPass };

  bool at(At where, int index = 0) const { return cell_.at == where && cell_.index == index; }

  // The fault's steps; a reply echoes `echo` when it is not empty.
  Script fault(const std::string& echo) const {
    std::string tail = echo.empty() ? "" : ": " + echo;
    switch (cell_.act) {
      case Act::kClose:
        return {Close()};
      case Act::kStall:
        return {StallThenClose(kStallTime)};
      case Act::k4xx:
        return {SendLine("421 4.3.0 Try again later" + tail)};
      case Act::k5xx:
        return {SendLine("554 5.7.0 Refused" + tail)};
      case Act::kSilent:
        return {testing::Silence()};
      case Act::kDeaf:
        return {testing::StopReading()};
    }
    return {};
  }

  // The fault, struck while answering the client.
  Script strike(const std::string& echo) {
    fired_ = true;
    return fault(echo);
  }

  static Script reply(std::string line) { return {SendLine(std::move(line))}; }

  Script ehlo(bool tls) {
    std::string text = "250-localhost\r\n";
    text += login_first_ ? "250-AUTH LOGIN PLAIN\r\n" : "250-AUTH PLAIN LOGIN\r\n";
    if (cell_.mode == Mode::kStartTls && !tls) text += "250-STARTTLS\r\n";
    text += "250 8BITMIME\r\n";
    return {testing::Send(text)};
  }

  Script answer(const std::string& line, const ConnectionRecord& rec) {
    switch (phase_) {
      case Phase::kLoginUser:
        phase_ = Phase::kLoginPass;
        if (at(At::kLoginUser)) return strike(line);
        return reply("334 UGFzc3dvcmQ6");
      case Phase::kLoginPass:
        phase_ = Phase::kCommand;
        if (at(At::kLoginPass)) return strike(line);
        return reply("235 2.7.0 Authentication successful");
      case Phase::kCommand:
        break;
    }
    std::string verb = line.substr(0, line.find(' '));
    if (verb == "EHLO") {
      if (rec.tls && cell_.mode == Mode::kStartTls) {
        if (at(At::kEhloOverTls)) return strike(line);
      } else {
        if (at(At::kEhlo)) return strike(line);
        if (cell_.at == At::kHelo) return reply("502 5.5.2 EHLO not implemented");
      }
      return ehlo(rec.tls);
    }
    if (verb == "HELO") {
      if (at(At::kHelo)) return strike(line);
      return reply("250 localhost");
    }
    if (verb == "STARTTLS") {
      if (at(At::kStartTls)) return strike(line);
      Script steps = reply("220 2.0.0 Ready to start TLS");
      Script next = at(At::kHandshake) ? strike("") : Script{testing::StartTLS(ctx_)};
      steps.insert(steps.end(), next.begin(), next.end());
      return steps;
    }
    if (line.starts_with("AUTH PLAIN ")) {
      if (at(At::kAuthPlain)) return strike(line);
      return reply("235 2.7.0 Authentication successful");
    }
    if (line == "AUTH LOGIN") {
      if (at(At::kAuthLogin)) return strike(line);
      phase_ = Phase::kLoginUser;
      return reply("334 VXNlcm5hbWU6");
    }
    if (verb == "AUTH") return reply("504 5.5.4 Unrecognized authentication type");
    if (verb == "*") return reply("501 5.0.0 Authentication cancelled");
    if (verb == "MAIL") {
      if (at(At::kMail)) return strike(line);
      return reply("250 2.1.0 OK");
    }
    if (verb == "RCPT") {
      if (at(At::kRcpt, ++rcpts_)) return strike(line);
      return reply("250 2.1.5 OK");
    }
    if (verb == "DATA") {
      if (at(At::kData)) return strike(line);
      Script steps = reply("354 End data with <CR><LF>.<CR><LF>");
      Script then;
      if (at(At::kInData)) {
        steps.insert(steps.end(), cell_.lines, testing::ReadLine());
        then = strike("");
      } else {
        // At the slow server's pace, 16 MiB take about 3 s.
        steps.push_back(slow_.count() > 0
                            ? testing::ReadDataSlowly(512 << 10, std::chrono::milliseconds(100))
                            : testing::ReadData());
        // The reply to the end of the data waits for the server to drain
        // what the socket buffers held (a few MiB, about a second at its
        // pace): a further full pause would leave a thin margin under the
        // bound on a loaded machine.
        if (slow_.count() > 0) steps.push_back(testing::Pause(slow_ / 4));
        then = at(At::kEndOfData) ? strike("") : reply("250 2.0.0 OK: queued");
      }
      steps.insert(steps.end(), then.begin(), then.end());
      return steps;
    }
    if (verb == "QUIT") {
      if (at(At::kQuit)) return strike(line);
      Script steps = reply("221 2.0.0 Bye");
      steps.push_back(Close());
      return steps;
    }
    return reply("500 5.5.2 Error: command not recognized");
  }

  Cell cell_;
  std::shared_ptr<SSL_CTX> ctx_;
  bool login_first_;
  std::chrono::milliseconds slow_{0};
  bool fired_ = false;
  Phase phase_ = Phase::kCommand;
  int rcpts_ = 0;
};

// The forms of the password a log line must never hold: the password, the
// PLAIN response and the password alone in base64, and the password's base64
// at each of the three alignments it can have inside a longer encoded text
// (only the characters that depend on the password alone).
std::vector<std::string> SecretForms() {
  const std::string password = kPassword;
  std::vector<std::string> forms = {
      password,
      mime::EncodeBase64(password),
      mime::EncodeBase64(std::string(1, '\0') + kUser + '\0' + password),
  };
  for (size_t lead = 0; lead < 3; ++lead) {
    std::string encoded = mime::EncodeBase64(std::string(lead, '\0') + password);
    // Character i covers bits [6i, 6i + 6); the password's are [8 lead, 8 (lead + n)).
    size_t first = (8 * lead + 5) / 6;
    size_t last = (8 * (lead + password.size())) / 6;  // one past
    forms.push_back(encoded.substr(first, last - first));
  }
  return forms;
}

std::optional<std::string> FindSecret(const std::string& text) {
  for (const std::string& form : SecretForms()) {
    if (text.find(form) != std::string::npos) return form;
  }
  return std::nullopt;
}

// Bytes that repeat rarely, so that a misplaced chunk shows.
std::string LargeContent(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

// The names of the entries of a Tree() listing (without contents), for
// short failure reports.
std::string Names(const std::vector<std::string>& tree) {
  std::string out;
  for (const std::string& entry : tree) {
    out += entry.substr(0, std::min(entry.find('='), size_t{60})) + "; ";
  }
  return out;
}

// True when the server read the end-of-data line: a whole message.
bool WholeMessage(const ConnectionRecord& record) {
  for (const std::string& entry : record.received) {
    // A ReadData block ends with it; a ReadLine inside the data reads it
    // alone (dot-stuffing doubles every other dot at the start of a line).
    if (entry == ".\r\n" || entry.ends_with("\r\n.\r\n")) return true;
  }
  return false;
}

enum class Rule { kDelete, kMoveAndRename };

// Runs the binary against a FaultyServer.
class FaultRun : public ::testing::Test {
 protected:
  struct Outcome {
    testing::BinaryRun run;
    std::string logfile;
    ConnectionRecord record;
    bool fired = false;               // FaultyServer::fired()
    std::vector<std::string> before;  // Tree() of the work folder
    std::vector<std::string> after;
    std::chrono::steady_clock::duration took{};   // the binary's run
    std::chrono::steady_clock::time_point ended;  // when it ended
  };

  // One run of the binary over a fresh source folder against a server
  // failing as `cell` says.
  Outcome RunCell(const Cell& cell, Rule rule) {
    Outcome out;
    testing::TempDir work;    // the source folder and where sent files would go
    testing::TempDir config;  // the configuration and log files
    const std::string source = work.Join("outbox");
    EXPECT_EQ(::mkdir(source.c_str(), 0755), 0);
    testing::WriteFile(source + "/export_a.csv", "id;name\n1;\xc3\xa9t\xc3\xa9\n.dot\n");
    testing::WriteFile(source + "/export_b.bin", large_);
    testing::WriteFile(source + "/export_c.txt", "");
    testing::WriteFile(source + "/notes.txt", "not matched\n");
    out.before = testing::Tree(work.path());

    const bool login_first =
        cell.at == At::kAuthLogin || cell.at == At::kLoginUser || cell.at == At::kLoginPass;
    FaultyServer faulty(cell, certs_.NewServerCtx(TestCert::kLocalhost), login_first);
    faulty.SetSlow(slow_);
    ScriptedServer::Options options;
    options.idle_limit = std::chrono::seconds(20);  // a hung client fails instead of hanging
    auto server = ScriptedServer::Start({faulty.MakeScript()}, options);
    if (!server.ok()) {
      ADD_FAILURE() << server.error().message();
      return out;
    }

    std::unique_ptr<testing::StuckListener> stuck;
    if (cell.at == At::kNoAccept) {
      auto started = testing::StuckListener::Start();
      if (!started.ok()) {
        ADD_FAILURE() << started.error().message();
        return out;
      }
      stuck = std::move(*started);
    }

    config::appConfig c;
    c.SMTP.Host = cell.mode == Mode::kPlain ? "127.0.0.1" : "localhost";
    c.SMTP.Port = stuck ? stuck->port() : (*server)->port();
    c.SMTP.Timeout = timeout_;
    c.SMTP.SSL = cell.mode == Mode::kImplicitTls;
    c.SMTP.TLS = cell.mode == Mode::kStartTls;
    c.SMTP.Username = kUser;
    c.SMTP.Password = kPassword;
    c.Mail.From = "robot@example.org";
    c.Mail.To = {"ops@example.org", "audit@example.org"};
    c.Mail.Copy = {"lead@example.org"};
    c.Mail.BlindCopy = {"archive@example.org"};
    c.Mail.Subject = "Nightly export";
    c.Mail.Body = "Attached.\n";
    c.Files.Source = source;
    c.Files.SourceRegex = "^export_";
    if (rule == Rule::kDelete) {
      c.Files.DeleteSourceFiles = true;
    } else {
      c.Files.MoveSourceFiles = true;
      c.Files.RenameSourceFiles = true;
      c.Files.Destination = work.Join("sent/{year}/{month}");
      c.Files.Rename = "{orig_filename}_{year}{month}{day}{orig_fileext}";
    }
    const std::string config_path = config.Join("config.json");
    const std::string log_path = config.Join("larkpost.log");
    testing::WriteConfigFile(config_path, c);

    testing::BinaryOptions run_options;
    run_options.env = {"SSL_CERT_FILE=" + certs_.ca_file()};
    const auto start = std::chrono::steady_clock::now();
    out.run = testing::RunBinary({"-debug", "-config", config_path, "-log", log_path}, run_options);
    out.ended = std::chrono::steady_clock::now();
    out.took = out.ended - start;
    // A deaf server, and one the client never reached, wait on by design.
    const bool stop = cell.act == Act::kDeaf || cell.at == At::kNoAccept;
    out.record = (stop ? (*server)->Stop() : (*server)->Finish())[0];
    out.fired = faulty.fired();
    out.logfile = testing::ReadFile(log_path);
    out.after = testing::Tree(work.path());
    return out;
  }

  const TestCerts& certs_ = TestCerts::Get();
  // What the runs use; the fault matrix keeps these defaults.
  std::string large_ = LargeContent(400 << 10);  // export_b.bin
  uint32_t timeout_ = 0;                         // smtp.timeout
  std::chrono::milliseconds slow_{0};            // FaultyServer::SetSlow
};

// Every matched file was deleted, or moved and renamed; the unmatched one
// stayed.
void ExpectHandled(const std::vector<std::string>& after, Rule rule) {
  std::vector<std::string> left;
  for (const std::string& entry : after) {
    if (entry.starts_with("outbox/") && entry != "outbox/") left.push_back(entry);
  }
  EXPECT_EQ(left, (std::vector<std::string>{"outbox/notes.txt=not matched\n"}));
  // With the move: sent/, sent/<year>/, sent/<year>/<month>/ and the three files.
  EXPECT_EQ(after.size(), rule == Rule::kDelete ? 2u : 8u) << Names(after);
}

// The control run: the same setup with no fault delivers the message and then
// deletes, or moves and renames, every matched file. Without it, a setup that
// failed for some other reason would pass every cell.
TEST_F(FaultRun, WithoutAFaultTheRunSucceeds) {
  for (Mode mode : {Mode::kPlain, Mode::kStartTls, Mode::kImplicitTls}) {
    for (Rule rule : {Rule::kDelete, Rule::kMoveAndRename}) {
      SCOPED_TRACE(fmt::format("mode {}, rule {}", static_cast<int>(mode), static_cast<int>(rule)));
      Outcome out = RunCell(Cell{"no fault", mode, At::kNone, Act::kClose}, rule);
      EXPECT_EQ(out.run.exit_status, 0) << out.run.out << out.run.err;
      EXPECT_EQ(out.run.err, "");
      EXPECT_TRUE(WholeMessage(out.record));
      EXPECT_EQ(out.record.received.back(), "QUIT\r\n");
      EXPECT_EQ(out.record.error, "");
      EXPECT_FALSE(FindSecret(out.run.out + out.run.err + out.logfile).has_value());
      ExpectHandled(out.after, rule);
    }
  }
}

// One instance per step of Steps(), so that ctest runs them side by side.
class FaultMatrix : public FaultRun, public ::testing::WithParamInterface<StepRow> {};

TEST_P(FaultMatrix, NoFaultLosesAFileDeliversUnacceptedMailOrLeaksThePassword) {
  const std::vector<Cell> cells = CellsOf(GetParam());
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& cell = cells[i];
    // Every step meets both rules: its actions take them in turn.
    const Rule rule = i % 2 == 0 ? Rule::kDelete : Rule::kMoveAndRename;
    SCOPED_TRACE(cell.name + (rule == Rule::kDelete ? " (delete)" : " (move and rename)"));
    Outcome out = RunCell(cell, rule);

    // The dialogue reached the fault, and the server's script ran as planned.
    const bool before_commands =
        cell.at == At::kConnect || cell.at == At::kTlsConnect || cell.at == At::kGreeted;
    EXPECT_TRUE(before_commands ? out.record.accepted : out.fired);
    EXPECT_EQ(out.record.error, "");

    // Also the sanitizers' reports, whose exit status is 1 too.
    EXPECT_EQ(out.run.err, "");
    if (cell.at == At::kQuit) {
      // The server took the message with its 250; the QUIT is a formality.
      EXPECT_EQ(out.run.exit_status, 0) << out.run.out << out.run.err;
      EXPECT_NE(out.run.out.find("][warning] SMTP error (during quit): "), std::string::npos)
          << out.run.out;
      EXPECT_EQ(out.run.out.find("][error] "), std::string::npos) << out.run.out;
      ExpectHandled(out.after, rule);
    } else {
      EXPECT_EQ(out.run.exit_status, cell.act == Act::k5xx ? 1 : 75) << out.run.out << out.run.err;
      EXPECT_NE(out.run.out.find("][error] Failed to send mail: "), std::string::npos)
          << out.run.out;
      EXPECT_TRUE(out.after == out.before)
          << "before: " << Names(out.before) << "\nafter: " << Names(out.after);
    }
    // The end-of-data line reaches the server only when the message was
    // written whole; the server accepted it only in the QUIT cells.
    EXPECT_EQ(WholeMessage(out.record), cell.at == At::kEndOfData || cell.at == At::kQuit);
    for (const auto& [where, text] : {std::pair{"standard output", out.run.out},
                                      {"standard error", out.run.err},
                                      {"log file", out.logfile}}) {
      std::optional<std::string> leaked = FindSecret(text);
      EXPECT_FALSE(leaked.has_value()) << where << " holds " << *leaked << ":\n" << text;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, FaultMatrix, ::testing::ValuesIn(Steps()), TestName);

// A server that goes silent, at every step where the client waits on it,
// with smtp.timeout 1: the wait ends at its bound, not at a multiple of it,
// the run names the step, sends nothing more (no QUIT waits on a dead peer)
// and touches no file.
enum class Expect {
  kFailsFilesStay,     // exit 75; the error line names the step; the folder unchanged
  kWarnsFilesHandled,  // exit 0; a warning names the step; the sent files handled
};

struct SilentRow {
  std::string name;
  Mode mode;
  At at;
  Act act;            // kSilent, or kDeaf for a server that stops reading
  std::string error;  // the text that names the step; "{peer}" is 127.0.0.1:<port>
  Expect expect = Expect::kFailsFilesStay;
  int index = 0;
  int lines = 0;
};

std::vector<SilentRow> SilentRows() {
  const std::string no_reply = "no reply from the server within 1 s";
  const std::string auth = "SMTP error (during auth): " + no_reply;
  return {
      {"no connection", Mode::kPlain, At::kNoAccept, Act::kSilent,
       "SMTP dial error: connect to {peer}: timed out after 1 s"},
      {"greeting", Mode::kPlain, At::kConnect, Act::kSilent,
       "SMTP dial error: no greeting from the server within 1 s (if the server expects TLS from "
       "the first byte, set smtp.ssl)"},
      {"implicit TLS handshake", Mode::kImplicitTls, At::kTlsConnect, Act::kSilent,
       "TLS dial error: TLS handshake with {peer}: timed out after 1 s"},
      {"greeting over implicit TLS", Mode::kImplicitTls, At::kConnect, Act::kSilent,
       "SMTP dial error: no greeting from the server within 1 s"},
      {"EHLO", Mode::kPlain, At::kEhlo, Act::kSilent, auth},
      {"STARTTLS", Mode::kStartTls, At::kStartTls, Act::kSilent,
       "SMTP error (during STARTTLS): " + no_reply},
      {"STARTTLS handshake", Mode::kStartTls, At::kHandshake, Act::kSilent,
       "SMTP error (during STARTTLS): TLS handshake with {peer}: timed out after 1 s"},
      {"AUTH PLAIN", Mode::kPlain, At::kAuthPlain, Act::kSilent, auth},
      {"AUTH LOGIN", Mode::kPlain, At::kAuthLogin, Act::kSilent, auth},
      {"LOGIN username", Mode::kPlain, At::kLoginUser, Act::kSilent, auth},
      {"LOGIN password", Mode::kPlain, At::kLoginPass, Act::kSilent, auth},
      {"MAIL", Mode::kPlain, At::kMail, Act::kSilent, "SMTP error (during mail from): " + no_reply},
      {"RCPT", Mode::kPlain, At::kRcpt, Act::kSilent, "SMTP error (during rcpt to): " + no_reply,
       Expect::kFailsFilesStay, 2},
      {"DATA", Mode::kPlain, At::kData, Act::kSilent, "SMTP error (during data): " + no_reply},
      {"stops reading inside the large attachment", Mode::kPlain, At::kInData, Act::kDeaf,
       "SMTP error (during transmission of attachment \"export_b.bin\"): the server took no "
       "data for 1 s",
       Expect::kFailsFilesStay, 0, 1300},
      {"end of data", Mode::kPlain, At::kEndOfData, Act::kSilent,
       no_reply + " to the end of the data"},
      // The message was accepted (250) before QUIT: a silent QUIT is a
      // warning, and the files are handled.
      {"QUIT", Mode::kPlain, At::kQuit, Act::kSilent, no_reply + " to QUIT",
       Expect::kWarnsFilesHandled},
  };
}

void PrintTo(const SilentRow& row, std::ostream* os) { *os << row.name; }

class SilentServer : public FaultRun, public ::testing::WithParamInterface<SilentRow> {};

TEST_P(SilentServer, EndsTheWaitAtItsBoundNamingTheStep) {
  const SilentRow& row = GetParam();
  timeout_ = 1;
  // More than the socket buffers on both sides hold, so that writes block.
  if (row.act == Act::kDeaf) large_ = LargeContent(12 << 20);
  const Cell cell{row.name, row.mode, row.at, row.act, row.index, row.lines};
  Outcome out = RunCell(cell, Rule::kMoveAndRename);

  // The wait ends at its bound, not at a multiple of it. It counts from the
  // moment the server went quiet to the moment the client left it; for a
  // server that stopped reading, which cannot see the client go, to the end
  // of the run. A connect that never completes has no such moment: the whole
  // run counts, with a second for the binary's own start and end under the
  // sanitizers (the connect's bound alone is checked by the transport's tests).
  const std::chrono::milliseconds bound = std::chrono::seconds(timeout_);
  if (row.at == At::kNoAccept) {
    EXPECT_LT(out.took, bound * 3 / 2 + std::chrono::seconds(1));
  } else {
    const auto end = row.act == Act::kSilent ? out.record.client_left : out.ended;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - out.record.quiet_since);
    EXPECT_GE(waited, bound - std::chrono::milliseconds(100)) << waited.count() << " ms";
    EXPECT_LT(waited, bound * 3 / 2) << waited.count() << " ms";
  }
  if (row.at != At::kNoAccept) {
    const bool before_commands = row.at == At::kConnect || row.at == At::kTlsConnect;
    EXPECT_TRUE(before_commands ? out.record.accepted : out.fired);
  }
  EXPECT_EQ(out.run.err, "");

  std::string error = row.error;
  if (size_t at = error.find("{peer}"); at != std::string::npos) {
    // The peer's port is in the log; take it from there.
    size_t start = out.run.out.find("127.0.0.1:");
    ASSERT_NE(start, std::string::npos) << out.run.out;
    size_t end = out.run.out.find_first_not_of("0123456789", start + 10);
    error.replace(at, 6, out.run.out.substr(start, end - start));
  }
  // Nothing was sent after the wait expired: no QUIT but in the QUIT row,
  // where QUIT was what the server did not answer.
  std::string received;
  for (const std::string& entry : out.record.received) received += entry;
  size_t quits = 0;
  for (size_t at = received.find("QUIT"); at != std::string::npos;
       at = received.find("QUIT", at + 1)) {
    ++quits;
  }
  EXPECT_EQ(quits, row.at == At::kQuit ? 1u : 0u) << received.substr(0, 2000);
  EXPECT_EQ(WholeMessage(out.record), row.at == At::kEndOfData || row.at == At::kQuit);

  if (row.expect == Expect::kFailsFilesStay) {
    EXPECT_EQ(out.run.exit_status, 75) << out.run.out;
    EXPECT_NE(out.run.out.find("][error] Failed to send mail: " + error + "\n"), std::string::npos)
        << out.run.out;
    EXPECT_TRUE(out.after == out.before)
        << "before: " << Names(out.before) << "\nafter: " << Names(out.after);
  } else {
    EXPECT_EQ(out.run.exit_status, 0) << out.run.out;
    EXPECT_EQ(out.run.out.find("][error] "), std::string::npos) << out.run.out;
    size_t warning = out.run.out.find("][warning] ");
    ASSERT_NE(warning, std::string::npos) << out.run.out;
    EXPECT_NE(out.run.out.find(error, warning), std::string::npos) << out.run.out;
    ExpectHandled(out.after, Rule::kMoveAndRename);
  }
  EXPECT_FALSE(FindSecret(out.run.out + out.logfile).has_value());
}

std::string SilentName(const ::testing::TestParamInfo<SilentRow>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Steps, SilentServer, ::testing::ValuesIn(SilentRows()), SilentName);

// A slow server is not a silent one: every reply 1 s late and the message
// data taken at a slow but steady pace, with smtp.timeout 3, still delivers.
// The answer to the end of the data comes later: the server first reads what
// the socket buffers held when the client wrote the last line (some MiB,
// about a second at its pace), which counts against that reply's bound as
// the server's own time.
TEST_F(FaultRun, ASlowServerStillDelivers) {
  timeout_ = 3;
  slow_ = std::chrono::seconds(1);
  // More than the socket buffers hold, so that the upload waits on the
  // server many times, for longer than 3 s in all.
  large_ = LargeContent(12 << 20);
  Outcome out = RunCell(Cell{"slow", Mode::kPlain, At::kNone, Act::kClose}, Rule::kDelete);
  EXPECT_EQ(out.run.exit_status, 0) << out.run.out << out.run.err;
  EXPECT_EQ(out.record.error, "");
  EXPECT_TRUE(WholeMessage(out.record));
  EXPECT_EQ(out.record.received.back(), "QUIT\r\n");
  EXPECT_EQ(out.after, (std::vector<std::string>{"outbox/", "outbox/notes.txt=not matched\n"}));
}

}  // namespace
}  // namespace larkpost::app
