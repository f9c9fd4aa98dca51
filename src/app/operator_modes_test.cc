// What an operator and a scheduler see of the built binary: the exit status
// that tells "try again later" (75) from "call a person" (1), -check, which
// logs in and sends nothing, and -dry-run, which shows the plan without
// connecting. Every run is checked on the wire, in the log and on disk.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "testing/config_file.h"
#include "testing/good_server.h"
#include "testing/run_binary.h"
#include "testing/run_fixture.h"
#include "testing/scripted_server.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace larkpost::app {
namespace {

using testing::Close;
using testing::ConnectionRecord;
using testing::ReadData;
using testing::Script;
using testing::SendLine;
using testing::TestCert;
using testing::TestCerts;

// The exact AUTH PLAIN line every run with testing::LocalJob's credentials is expected to send;
// tests compare received lines with it byte for byte.
constexpr const char* kAuthPlainLine = "AUTH PLAIN AGxhcmtwb3N0AFRyMHViNGRvciYzLWhvcnNl\r\n";

enum class Mode { kPlain, kStartTls, kImplicitTls };

// A job over a fresh folder: two matching files and one that is not matched.
class Job {
 public:
  // a.csv is 12 bytes and b.csv 3,000, sizes the dry-run tests expect back in their lines;
  // notes.txt does not match "\.csv$" and must never be touched.
  Job() {
    EXPECT_EQ(::mkdir(source().c_str(), 0755), 0);
    testing::WriteFile(source() + "/a.csv", "id;name\n1;x\n");
    testing::WriteFile(source() + "/b.csv", std::string(3000, 'b'));
    testing::WriteFile(source() + "/notes.txt", "not matched\n");
    config = testing::LocalJob(source());
    config.Files.SourceRegex = "\\.csv$";
  }

  std::string root() const { return dir_.path(); }
  std::string source() const { return dir_.Join("outbox"); }
  std::string path(const std::string& name) const { return dir_.Join(name); }

  void SetMode(Mode mode) {
    // The TLS modes connect by the name "localhost" so that the kLocalhost test certificate
    // matches the host; the plain mode uses the address.
    config.SMTP.Host = mode == Mode::kPlain ? "127.0.0.1" : "localhost";
    config.SMTP.SSL = mode == Mode::kImplicitTls;
    config.SMTP.TLS = mode == Mode::kStartTls;
  }

  // Writes the configuration (unless `config_text` replaces it) and runs the
  // binary with `args` before "-config".
  testing::BinaryRun Run(std::vector<std::string> args = {}, bool trust_test_ca = true) {
    const std::string config_path = dir_.Join("config.json");
    // `config_text` lets a test write text that `config` cannot hold, such as a port given as a
    // string.
    if (config_text.empty()) {
      testing::WriteConfigFile(config_path, config);
    } else {
      testing::WriteFile(config_path, config_text);
    }
    // "-config" goes after the caller's arguments, such as -check or -dry-run.
    args.insert(args.end(), {"-config", config_path});
    testing::BinaryOptions options;
    // With the test CA trusted, certificates issued from it verify; kUntrustedCA ones still fail.
    if (trust_test_ca) options.env = {"SSL_CERT_FILE=" + TestCerts::Get().ca_file()};
    return testing::RunBinary(args, options);
  }

  // Only the source folder: tests compare it before and after a run to show no file was touched.
  std::vector<std::string> Tree() const { return testing::Tree(source()); }

  config::appConfig config;
  std::string config_text;  // set: written in place of `config`

 private:
  testing::TempDir dir_;
};

// The log's lines without their time stamps: "[info] text".
std::vector<std::string> Lines(const std::string& out) {
  // Each complete line keeps its text from the second bracket on, so "[stamp][info] text" becomes
  // "[info] text"; a line without "][" is kept whole, and text after the last newline is dropped.
  std::vector<std::string> lines;
  for (size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1) {
    const std::string line = out.substr(pos, end - pos);
    const size_t at = line.find("][");
    lines.push_back(at == std::string::npos ? line : line.substr(at + 1));
  }
  return lines;
}

// A port on 127.0.0.1 where nothing listens, for as long as the owner lives:
// the socket is bound, so no other test takes the port, but never listens,
// so a connect is refused.
struct ClosedPort {
  // The socket is created in the member initializer, before the constructor body binds it.
  base::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  ClosedPort() {
    // Port 0 asks the kernel for a free port, which getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }
};

// A server that accepts everything but answers `change` where it says so.
Script Server(std::function<Script(const std::string&, const ConnectionRecord&)> change,
              testing::GoodServerOptions options = {}) {
  // The good responder that answers whatever `change` leaves alone.
  testing::Responder good = testing::GoodResponder(options);
  Script script;
  // For implicit TLS the handshake comes before the greeting.
  if (options.implicit_tls) script.push_back(testing::StartTLS(options.implicit_tls));
  script.push_back(SendLine(options.greeting));
  script.push_back(testing::Respond([good, change](const std::string& line,
                                                   const ConnectionRecord& rec) {
    // An empty script from `change` means "no change here"; a null `change` always defers to the
    // good responder.
    Script changed = change ? change(line, rec) : Script{};
    return changed.empty() ? good(line, rec) : changed;
  }));
  return script;
}

// The answer `reply` to the first line that starts with `verb`.
std::function<Script(const std::string&, const ConnectionRecord&)> At(std::string verb,
                                                                      std::string reply) {
  // Every line starting with `verb` gets `reply`; any other line gets an empty script, which
  // Server passes on to the good responder.
  return [verb, reply](const std::string& line, const ConnectionRecord&) -> Script {
    if (!line.starts_with(verb)) return {};
    return {SendLine(reply)};
  };
}

// The end of the data answered with `reply`.
std::function<Script(const std::string&, const ConnectionRecord&)> AtEndOfData(std::string reply) {
  return [reply](const std::string& line, const ConnectionRecord&) -> Script {
    // Only an exact "DATA" line matches; the message is read in full, so the failure comes at the
    // end of the data rather than at DATA.
    if (line != "DATA") return {};
    return {SendLine("354 go ahead"), ReadData(), SendLine(reply)};
  };
}

TEST(ExitStatus, SeventyFiveForWhatMayPassOneForWhatNeedsAPerson) {
  // An implicit-TLS server whose certificate comes from a CA the binary is not told to trust.
  const auto& certs = TestCerts::Get();
  testing::GoodServerOptions untrusted;
  untrusted.implicit_tls = certs.NewServerCtx(TestCert::kUntrustedCA);
  struct Case {
    const char* name;
    Script server;  // empty: no server; the job's port is one where nothing listens
    int status;
    std::string error;  // the end of the last error line
    Mode mode = Mode::kPlain;
    // Goes into SMTP.Timeout; the silent case sets 1 s so the run gives up fast.
    uint32_t timeout = 0;
    // The test holds the source folder's lock during the run, as another run would.
    bool lock_held = false;
    std::string config_text;
  };
  // 4xx replies, a closed connection, silence, a refused connect and a held lock all end in 75;
  // 5xx replies, an untrusted certificate and a bad configuration end in 1.
  Case cases[] = {
      {"421 greeting",
       {SendLine("421 4.3.2 Service not available, closing transmission channel"), Close()},
       75, "SMTP dial error: 421 4.3.2 Service not available, closing transmission channel"},
      {"454 AUTH", Server(At("AUTH", "454 4.7.0 Temporary authentication failure")), 75,
       "SMTP error (during auth): 454 4.7.0 Temporary authentication failure"},
      {"451 MAIL", Server(At("MAIL", "451 4.3.0 Local error in processing")), 75,
       "SMTP error (during mail from): 451 4.3.0 Local error in processing"},
      {"452 end of data", Server(AtEndOfData("452 4.3.1 Insufficient system storage")), 75,
       "452 4.3.1 Insufficient system storage"},
      {"closed at RCPT",
       Server([](const std::string& line, const ConnectionRecord&) -> Script {
         if (line.starts_with("RCPT")) return {Close()};
         return {};
       }),
       75, "SMTP error (during rcpt to): connection closed by server"},
      {"silent at MAIL",
       Server([](const std::string& line, const ConnectionRecord&) -> Script {
         if (line.starts_with("MAIL")) return {testing::Silence()};
         return {};
       }),
       75, "SMTP error (during mail from): no reply from the server within 1 s", Mode::kPlain, 1},
      {"nothing listening", {}, 75, "Connection refused"},
      {"another run holds the lock", {}, 75, "another run holds the lock", Mode::kPlain, 0, true},
      {"550 RCPT", Server(At("RCPT", "550 5.1.1 <ops@example.org>: Recipient address rejected")),
       1, "SMTP error (during rcpt to): 550 5.1.1 <ops@example.org>: Recipient address rejected"},
      {"535 AUTH", Server(At("AUTH", "535 5.7.8 Authentication credentials invalid")), 1,
       "SMTP error (during auth): 535 5.7.8 Authentication credentials invalid"},
      {"554 end of data", Server(AtEndOfData("554 5.7.1 Message rejected as spam")), 1,
       "554 5.7.1 Message rejected as spam"},
      {"untrusted certificate", Server(nullptr, untrusted), 1,
       "certificate verify failed: unable to get local issuer certificate", Mode::kImplicitTls},
      {"bad configuration", {}, 1, "Could not decode configuration: ", Mode::kPlain, 0, false,
       R"({"smtp": {"port": "twenty-five"}})"},
  };
  // Not const: each case's server script is moved into the server.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    job.SetMode(c.mode);
    job.config.SMTP.Timeout = c.timeout;
    job.config_text = c.config_text;
    // Every case starts on a port where nothing listens; the "nothing listening" case relies on it
    // staying so, since it has no server.
    ClosedPort closed;
    job.config.SMTP.Port = closed.port;
    std::unique_ptr<testing::ScriptedServer> server;
    if (!c.server.empty()) {
      auto started = testing::ScriptedServer::Start({std::move(c.server)});
      ASSERT_TRUE(started.ok()) << started.error().message();
      server = std::move(*started);
      job.config.SMTP.Port = server->port();
    }
    base::UniqueFd other;
    if (c.lock_held) {
      // An exclusive, non-blocking flock on the source folder; the binary is expected to find it
      // held and exit 75 without waiting.
      other.reset(::open(job.source().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    }
    const std::vector<std::string> before = job.Tree();
    testing::BinaryRun run = job.Run();
    // The server's records are not checked here; Finish only ends the server after the run.
    if (server) (void)server->Finish();
    EXPECT_EQ(run.exit_status, c.status) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("[error] ")) << run.out;
    // A decode error continues with the decoder's own text, so for a bad configuration only the
    // prefix is looked for; every other case must end the line exactly.
    if (c.config_text.empty()) {
      EXPECT_TRUE(lines.back().ends_with(c.error)) << lines.back();
    } else {
      EXPECT_NE(lines.back().find(c.error), std::string::npos) << lines.back();
    }
    // In every case, 4xx or 5xx, the source files stay as they were.
    EXPECT_EQ(job.Tree(), before);
  }
}

// -check logs in as a run would, tells what it found and says QUIT: no MAIL,
// no file touched.
TEST(Check, LogsInTellsWhatItFoundAndSendsNothing) {
  const auto& certs = TestCerts::Get();
  struct Case {
    const char* name;
    Mode mode;
    std::vector<std::string> received;
    std::string tls_line;  // the second line, but for the TLS version and cipher
  };
  const Case cases[] = {
      {"plain", Mode::kPlain, {"EHLO localhost\r\n", kAuthPlainLine, "QUIT\r\n"},
       "[info] TLS: none, the connection is plain (neither smtp.ssl nor smtp.tls is set)"},
      {"STARTTLS", Mode::kStartTls,
       {"EHLO localhost\r\n", "STARTTLS\r\n", "EHLO localhost\r\n", kAuthPlainLine, "QUIT\r\n"},
       "[info] TLS: {} with {} (STARTTLS)"},
      {"implicit TLS", Mode::kImplicitTls, {"EHLO localhost\r\n", kAuthPlainLine, "QUIT\r\n"},
       "[info] TLS: {} with {} (implicit TLS)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::GoodServerOptions options;
    options.extensions = {"AUTH PLAIN LOGIN", "SIZE 10240000"};
    // The two TLS modes use a server context with the kLocalhost certificate, at STARTTLS or from
    // the start.
    if (c.mode == Mode::kStartTls) options.starttls = certs.NewServerCtx(TestCert::kLocalhost);
    if (c.mode == Mode::kImplicitTls) {
      options.implicit_tls = certs.NewServerCtx(TestCert::kLocalhost);
    }
    auto server = testing::ScriptedServer::Start({Server(nullptr, options)});
    ASSERT_TRUE(server.ok()) << server.error().message();
    Job job;
    job.SetMode(c.mode);
    job.config.SMTP.Port = (*server)->port();
    const std::vector<std::string> before = job.Tree();
    testing::BinaryRun run = job.Run({"-check"});
    const ConnectionRecord record = (*server)->Finish()[0];
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    // The exact lines the server got: STARTTLS and a second EHLO in that mode, then login and
    // QUIT, with no MAIL.
    EXPECT_EQ(record.received, c.received);
    EXPECT_EQ(job.Tree(), before);

    std::vector<std::string> got = Lines(run.out);
    std::vector<std::string> want = {
        fmt::format("[info] Connected to 127.0.0.1:{}", (*server)->port()),
        fmt::format(fmt::runtime(c.tls_line), record.tls_version, record.cipher),
    };
    if (c.mode != Mode::kPlain) {
      // The test certificates are valid for seven days from their making:
      // a warning, with the day they end.
      ASSERT_GE(got.size(), 3u) << run.out;
      // The line must end with a date in parentheses; it is cut at the last " (" so the rest
      // compares exactly.
      EXPECT_TRUE(::testing::Matches(::testing::MatchesRegex(".* \\([0-9]{4}-[0-9]{2}-[0-9]{2}\\)"))(
          got[2])) << got[2];
      got[2] = got[2].substr(0, got[2].rfind(" ("));
      want.push_back("[warning] Server certificate \"CN=localhost,O=larkpost tests\" expires in 6 "
                     "days");
    }
    want.push_back("[info] Logged in as \"larkpost\" with PLAIN");
    // The SIZE value 10240000 offered by the server, printed with thousands separators.
    want.push_back("[info] The server accepts messages of up to 10,240,000 bytes (SIZE)");
    want.push_back("[info] Check passed: nothing was sent");
    EXPECT_EQ(got, want) << run.out;
  }
}

TEST(Check, AFailedLoginIsTheCheckFailureWithItsExitStatus) {
  struct Case {
    const char* reply;
    int status;
  };
  const Case cases[] = {
      {"535 5.7.8 Authentication credentials invalid", 1},
      {"454 4.7.0 Temporary authentication failure", 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto server = testing::ScriptedServer::Start({Server(At("AUTH", c.reply))});
    ASSERT_TRUE(server.ok()) << server.error().message();
    Job job;
    job.config.SMTP.Port = (*server)->port();
    const std::vector<std::string> before = job.Tree();
    testing::BinaryRun run = job.Run({"-check"});
    EXPECT_EQ((*server)->Finish()[0].received,
              (std::vector<std::string>{"EHLO localhost\r\n", kAuthPlainLine, "QUIT\r\n"}));
    EXPECT_EQ(run.exit_status, c.status);
    // The whole log is this one error line.
    EXPECT_EQ(Lines(run.out),
              std::vector<std::string>{fmt::format(
                  "[error] Check failed: SMTP error (during auth): {}", c.reply)});
    EXPECT_EQ(job.Tree(), before);
  }
}

// Now, local time.
struct tm Today() {
  // Local time, as the binary's date placeholders expand.
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  return local;
}

TEST(DryRun, ShowsEachFileAndItsFateWithoutConnectingOrTouchingAnything) {
  struct Case {
    const char* name;
    std::function<void(config::FilesConfig&, const Job&)> rule;
    std::string a_fate;  // "{ymd}" and "{ym}" are today's date, "20260316" and "2026/03"
  };
  const Case cases[] = {
      {"delete",
       [](config::FilesConfig& f, const Job&) { f.DeleteSourceFiles = true; },
       "delete it"},
      {"rename",
       [](config::FilesConfig& f, const Job&) {
         f.DeleteSourceFiles = false;
         f.RenameSourceFiles = true;
         // a.csv becomes "a_" plus the date as eight digits plus ".csv".
         f.Rename = "{orig_filename}_{year}{month}{day}{orig_fileext}";
       },
       "rename it to \"a_{ymd}.csv\""},
      {"move to a dated folder",
       [](config::FilesConfig& f, const Job& job) {
         f.DeleteSourceFiles = false;
         f.MoveSourceFiles = true;
         // A destination with date placeholders under the job's folder; the expected fate names it
         // with "$D" for that folder.
         f.Destination = job.path("sent/{year}/{month}");
       },
       "move it to \"$D/sent/{ym}/a.csv\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    ClosedPort closed;  // a run that connected would fail
    job.config.SMTP.Port = closed.port;
    c.rule(job.config.Files, job);
    // A file modified a moment ago is left for a later run, as a run does.
    job.config.Files.MinAgeSeconds = 600;
    for (const char* name : {"a.csv", "b.csv", "notes.txt"}) {
      // A fixed time long past, so these files are well over the 600-second minimum age.
      const struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (job.source() + "/" + name).c_str(), old, 0), 0);
    }
    // Matches the filter but is too new, so it must be absent from the plan while still present on
    // disk.
    testing::WriteFile(job.source() + "/c.csv", "still being written");
    const std::vector<std::string> before = job.Tree();
    testing::BinaryRun run = job.Run({"-dry-run"});
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    const struct tm today = Today();
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1; the fields are
    // zero-padded to four and two digits.
    std::string fate = fmt::format(
        fmt::runtime(c.a_fate),
        fmt::arg("ymd", fmt::format("{:04d}{:02d}{:02d}", today.tm_year + 1900, today.tm_mon + 1,
                                    today.tm_mday)),
        fmt::arg("ym", fmt::format("{:04d}/{:02d}", today.tm_year + 1900, today.tm_mon + 1)));
    if (size_t at = fate.find("$D"); at != std::string::npos) fate.replace(at, 2, job.root());
    // b's fate follows from a's: "a_" becomes "b_" for the rename and "/a.csv" becomes "/b.csv"
    // for the move; the delete fate has neither and stays the same.
    std::string b_fate = fate;
    if (size_t at = b_fate.find("a_"); at != std::string::npos) b_fate.replace(at, 2, "b_");
    if (size_t at = b_fate.find("/a.csv"); at != std::string::npos) b_fate.replace(at, 6, "/b.csv");
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    // The message is larger than its 3,012 file bytes by its headers and encoding, so only a count
    // from 1,000 to 9,999 is checked.
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                              "\\[info\\] Would send message 1 of 1: 2 files, [0-9],[0-9]{3} bytes"));
    lines.erase(lines.begin());
    // 3,012 is 12 plus 3,000; c.csv appears nowhere.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[info] Would send \"a.csv\" (12 bytes), then " + fate,
                         "[info] Would send \"b.csv\" (3,000 bytes), then " + b_fate,
                         "[info] Would send 2 files, 3,012 bytes in all",
                         "[info] The server's size limit (SIZE) is known only once connected: "
                         "the plan above assumes none; -check -dry-run logs in and plans under it",
                     }));
    EXPECT_EQ(job.Tree(), before);
  }
}

TEST(DryRun, NothingMatchedAndABadConfiguration) {
  {
    SCOPED_TRACE("nothing matched");
    Job job;
    job.config.Files.SourceRegex = "^nothing";
    // With nothing matched, SendWithoutFiles makes the plan one message without attachments.
    job.config.SendWithoutFiles = true;
    testing::BinaryRun run = job.Run({"-dry-run"});
    EXPECT_EQ(run.exit_status, 0) << run.out;
    EXPECT_EQ(Lines(run.out),
              (std::vector<std::string>{
                  "[info] Would send one message without attachments",
                  "[info] Would send 0 files, 0 bytes in all",
                  "[info] The server's size limit (SIZE) is known only once connected: the plan "
                  "above assumes none; -check -dry-run logs in and plans under it",
              }));
  }
  {
    SCOPED_TRACE("bad configuration");
    Job job;
    job.config_text = R"({"smtp": {"port": "twenty-five"}})";
    const std::vector<std::string> before = job.Tree();
    testing::BinaryRun run = job.Run({"-dry-run"});
    EXPECT_EQ(run.exit_status, 1);
    const std::vector<std::string> lines = Lines(run.out);
    // The decode error is the only line: nothing is planned before the configuration loads.
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_TRUE(lines[0].starts_with("[error] Could not decode configuration: ")) << lines[0];
    EXPECT_EQ(job.Tree(), before);
  }
}

// The lines of a preview or a run that say what it sends or cannot send.
struct Outline {
  std::vector<std::string> errors;    // "[error] ..." lines
  std::vector<uint64_t> sizes;        // each message's size, in order
  std::vector<std::string> messages;  // "k of n: c files", in order
};

Outline Previewed(const std::string& out) {
  static const std::regex message(
      R"(\[info\] Would send message ([0-9]+ of [0-9]+: [0-9]+ files?), ([0-9,]+) bytes)");
  Outline outline;
  for (const std::string& line : Lines(out)) {
    std::smatch m;
    // Error lines are kept whether or not they are message lines.
    if (line.starts_with("[error] ")) outline.errors.push_back(line);
    if (!std::regex_match(line, m, message)) continue;
    outline.messages.push_back(m[1]);
    std::string digits = m[2];
    // "5,120" becomes "5120" before stoull.
    std::erase(digits, ',');
    outline.sizes.push_back(std::stoull(digits));
  }
  return outline;
}

// What a real run sent: the SIZE each MAIL declared and the files each
// message carried.
Outline Sent(const std::string& out, const ConnectionRecord& record) {
  // Errors come from the log, sizes and file counts from the wire.
  Outline outline;
  for (const std::string& line : Lines(out)) {
    if (line.starts_with("[error] ")) outline.errors.push_back(line);
  }
  std::vector<size_t> files;
  for (const std::string& got : record.received) {
    if (got.starts_with("MAIL FROM:")) {
      // The SIZE parameter MAIL declared: stoull reads the digits after " SIZE=" and stops at the
      // first non-digit; a MAIL without it counts as 0.
      const size_t at = got.find(" SIZE=");
      outline.sizes.push_back(at == std::string::npos ? 0 : std::stoull(got.substr(at + 6)));
    } else if (got.find("Content-Disposition: attachment") != std::string::npos) {
      size_t count = 0;
      // Searching on from `at` + 1 steps past the match just found, so no occurrence is counted
      // twice.
      for (size_t at = 0; (at = got.find("Content-Disposition: attachment", at)) != std::string::npos;
           ++at) {
        ++count;
      }
      files.push_back(count);
    }
  }
  for (size_t k = 0; k < files.size(); ++k) {
    // Rebuilt in the preview's shape, e.g. "1 of 3: 2 files", with "file" for one, so the two
    // outlines compare directly.
    outline.messages.push_back(fmt::format("{} of {}: {} file{}", k + 1, files.size(), files[k],
                                           files[k] == 1 ? "" : "s"));
  }
  return outline;
}

// The dry run goes through the real run's listing, limits and plan: what it
// previews, a real run then does, message for message and byte for byte,
// with the same errors and the same exit status. -check -dry-run adds the
// server's SIZE, and sends nothing.
TEST(DryRun, PreviewsWhatTheRealRunThenDoes) {
  struct Case {
    const char* name;
    size_t extra_files;     // c.csv, d.csv ... of 3,000 bytes besides a.csv and b.csv
    uint64_t own_limit;     // mail.max_message_size
    std::string size;       // the server's SIZE extension
    bool check;             // -check -dry-run, which learns the server's SIZE
    size_t messages;        // in the plan
    int status;
  };
  const Case cases[] = {
      {"one message", 0, 0, "SIZE", false, 1, 0},
      {"too large for mail.max_message_size", 0, 4000, "SIZE", false, 1, 1},
      {"several messages under mail.max_message_size", 2, 8000, "SIZE", false, 3, 0},
      {"several messages under the server's SIZE", 2, 0, "SIZE 8000", true, 3, 0},
      {"too large for the server's SIZE", 2, 0, "SIZE 5000", true, 1, 1},
      {"the smaller limit holds", 2, 5000, "SIZE 8000", true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    for (size_t i = 0; i < c.extra_files; ++i) {
      // c.csv, d.csv and so on, each 3,000 copies of its own letter.
      testing::WriteFile(fmt::format("{}/{}.csv", job.source(), char('c' + i)),
                         std::string(3000, char('c' + i)));
    }
    // 0 in the cases that leave only the server's SIZE, or no limit at all.
    job.config.MaxMessageSize = c.own_limit;
    testing::GoodServerOptions options;
    // A bare "SIZE" names no limit, the form the plain cases use.
    options.extensions = {"AUTH PLAIN", c.size};
    const std::vector<std::string> before = job.Tree();

    ClosedPort closed;  // a dry run without -check that connected would fail
    job.config.SMTP.Port = closed.port;
    std::unique_ptr<testing::ScriptedServer> server;
    if (c.check) {
      auto started = testing::ScriptedServer::Start({Server(nullptr, options)});
      ASSERT_TRUE(started.ok()) << started.error().message();
      server = std::move(*started);
      job.config.SMTP.Port = server->port();
    }
    testing::BinaryRun dry = c.check ? job.Run({"-check", "-dry-run"}) : job.Run({"-dry-run"});
    if (server) {
      // -check -dry-run logs in and quits: no MAIL reaches the server.
      EXPECT_EQ(server->Finish()[0].received,
                (std::vector<std::string>{"EHLO localhost\r\n", kAuthPlainLine, "QUIT\r\n"}));
    }
    EXPECT_EQ(job.Tree(), before);
    const Outline previewed = Previewed(dry.out);
    EXPECT_EQ(previewed.messages.size(), c.messages) << dry.out;
    EXPECT_EQ(dry.exit_status, c.status) << dry.out << dry.err;

    // The real run gets a fresh server with the same extensions the check saw.
    auto started = testing::ScriptedServer::Start({Server(nullptr, options)});
    ASSERT_TRUE(started.ok()) << started.error().message();
    job.config.SMTP.Port = (*started)->port();
    testing::BinaryRun real = job.Run();
    const Outline sent = Sent(real.out, (*started)->Finish()[0]);
    EXPECT_EQ(real.exit_status, dry.exit_status) << real.out;
    // Same messages, the SIZE each MAIL declared equal to the previewed size, the same errors and
    // exit status.
    EXPECT_EQ(sent.messages, previewed.messages) << dry.out;
    EXPECT_EQ(sent.sizes, previewed.sizes) << dry.out;
    EXPECT_EQ(sent.errors, previewed.errors) << dry.out << real.out;
    if (c.status == 1) {
      // Each 3,000-byte file, b.csv and every extra, is reported too large on its own, while the
      // 12-byte a.csv still makes the one message.
      ASSERT_EQ(previewed.errors.size(), c.extra_files + 1) << dry.out;
      EXPECT_THAT(previewed.errors[0],
                  ::testing::MatchesRegex(
                      "\\[error\\] Could not send source file \"b.csv\": a message with it alone "
                      "would be [0-9],[0-9]{3} bytes; .*, of which 2,048 are kept for the "
                      "servers' trace fields"));
    }
  }
}

// A file the server accepted, whose handling then failed, is not mailed
// again: the dry run says so and names the handling the run will retry.
TEST(DryRun, AFileAcceptedBeforeIsHandledAgainNotMailed) {
  Job job;
  job.config.Files.DeleteSourceFiles = false;
  job.config.Files.MoveSourceFiles = true;
  job.config.Files.Destination = job.path("sent");
  // The state folder carries what the server accepted from this run to the next; the dry run below
  // expects a Message-ID from it without connecting.
  job.config.Files.StateDirectory = job.path("state");
  // A plain file where the destination folder should be makes the move fail after the server
  // accepted the message.
  testing::WriteFile(job.path("sent"), "a file where the folder should be");
  const std::vector<std::string> before = job.Tree();
  auto first = testing::ScriptedServer::Start({Server(nullptr)});
  ASSERT_TRUE(first.ok()) << first.error().message();
  job.config.SMTP.Port = (*first)->port();
  testing::BinaryRun failed = job.Run();
  (void)(*first)->Finish();
  EXPECT_EQ(failed.exit_status, 1) << failed.out;
  // The failed handling leaves the outbox as it was.
  ASSERT_EQ(job.Tree(), before) << failed.out;

  // With the obstacle gone, the move can now succeed.
  ASSERT_EQ(::unlink(job.path("sent").c_str()), 0);
  ClosedPort closed;
  // Neither the dry run nor the real run below may connect: a connect here is refused.
  job.config.SMTP.Port = closed.port;
  testing::BinaryRun dry = job.Run({"-dry-run"});
  EXPECT_EQ(dry.exit_status, 0) << dry.out;
  const std::vector<std::string> lines = Lines(dry.out);
  for (const char* name : {"a.csv", "b.csv"}) {
    const std::regex again(fmt::format(
        R"(\[info\] Would handle source file "{}" again without mailing it: the server accepted it )"
        R"(before \(Message-ID [0-9a-f]+\); then move it to "{}/{}")",
        name, job.path("sent"), name));
    // Each file gets exactly one "handle again" line, naming where it will be moved.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return std::regex_match(line, again); }),
              1)
        << dry.out;
  }
  // Nothing is planned for mailing: both files were accepted before.
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("[info] Would send message");
  })) << dry.out;
  EXPECT_EQ(job.Tree(), before);

  // Nothing is left to mail: the run does not connect (it would fail).
  testing::BinaryRun real = job.Run();
  EXPECT_EQ(real.exit_status, 0) << real.out;
  // Both files moved out; only the unmatched notes.txt stays in the outbox.
  EXPECT_EQ(job.Tree(), (std::vector<std::string>{"notes.txt=not matched\n"}));
}

// -check -dry-run reports a failed login as -check does, and previews nothing.
TEST(DryRun, WithCheckAFailedLoginEndsIt) {
  auto server = testing::ScriptedServer::Start(
      {Server(At("AUTH", "535 5.7.8 Authentication credentials invalid"))});
  ASSERT_TRUE(server.ok()) << server.error().message();
  Job job;
  job.config.SMTP.Port = (*server)->port();
  const std::vector<std::string> before = job.Tree();
  testing::BinaryRun run = job.Run({"-check", "-dry-run"});
  (void)(*server)->Finish();
  EXPECT_EQ(run.exit_status, 1);
  // The last line is the check's own failure, and nothing was previewed before it.
  EXPECT_EQ(Lines(run.out).back(),
            "[error] Check failed: SMTP error (during auth): 535 5.7.8 Authentication "
            "credentials invalid");
  EXPECT_EQ(job.Tree(), before);
}

}  // namespace
}  // namespace larkpost::app
