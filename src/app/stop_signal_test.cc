// The built binary stopped by SIGTERM against a scripted server: an upload
// in progress is abandoned without its end-of-data line, a wait on the
// server ends at once, a message whose data went out waits for its verdict
// and is recorded, no new message or handling starts, QUIT goes when the
// session is idle, and the run exits 75 with a line that names the signal.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/config_file.h"
#include "testing/good_server.h"
#include "testing/run_binary.h"
#include "testing/scripted_server.h"
#include "testing/temp_dir.h"

namespace larkpost::app {
namespace {

using testing::ConnectionRecord;
using testing::Script;
using testing::SendLine;

// A job over `dir`/outbox that deletes what it sends.
class StoppedJob {
 public:
  StoppedJob() {
    EXPECT_EQ(::mkdir(source().c_str(), 0755), 0);
    config_ = testing::LocalJob(source());
    config_.Files.StateDirectory = dir_.Join("state");
  }
  config::appConfig& config() { return config_; }
  std::string source() const { return dir_.Join("outbox"); }
  bool Has(const std::string& name) const {
    struct stat st;
    return ::lstat((source() + "/" + name).c_str(), &st) == 0;
  }
  // Runs the binary; `pid` gets its process id as soon as it started.
  testing::BinaryRun Run(uint16_t port, std::atomic<pid_t>* pid = nullptr) {
    config_.SMTP.Port = port;
    testing::WriteConfigFile(dir_.Join("config.json"), config_);
    testing::BinaryOptions options;
    if (pid != nullptr) options.started = [pid](pid_t started) { *pid = started; };
    return testing::RunBinary({"-config", dir_.Join("config.json")}, options);
  }

 private:
  testing::TempDir dir_;
  config::appConfig config_;
};

// Sends SIGTERM to the run, once it is known.
void Stop(const std::atomic<pid_t>& pid) {
  while (pid.load() == 0) ::usleep(1000);
  ::kill(pid.load(), SIGTERM);
}

// A server that accepts everything, but hands the message's data, line by
// line, to `on_data` (the end-of-data line "." included), which answers it.
Script WithData(std::function<Script(const std::string& line)> on_data) {
  testing::Responder good = testing::GoodResponder({.extensions = {"AUTH PLAIN", "SIZE 100000000"}});
  auto in_data = std::make_shared<bool>(false);
  return {SendLine("220 localhost ESMTP scripted"),
          testing::Respond([good, in_data, on_data](const std::string& line,
                                                    const ConnectionRecord& rec) -> Script {
            if (*in_data) {
              if (line == ".") *in_data = false;
              return on_data(line);
            }
            if (line == "DATA") {
              *in_data = true;
              return {SendLine("354 End data with <CR><LF>.<CR><LF>")};
            }
            return good(line, rec);
          })};
}

bool Said(const ConnectionRecord& rec, const std::string& line) {
  return std::find(rec.received.begin(), rec.received.end(), line) != rec.received.end();
}

const char kStopped[] = "[info] Stopped by SIGTERM; what is left goes with the next run";

bool LogHas(const std::string& out, const std::string& text) {
  return out.find(text) != std::string::npos;
}

// The upload is abandoned where it is: the server never reads the end of
// the data, so nothing is accepted, and the file stays.
TEST(StopSignal, AbandonsAnUploadInProgressWithoutItsEnd) {
  StoppedJob job;
  testing::WriteFile(job.source() + "/big.csv", std::string(8 << 20, 'x'));
  std::atomic<pid_t> pid{0};
  auto lines = std::make_shared<int>(0);
  auto server = testing::ScriptedServer::Start({WithData([&pid, lines](const std::string&) -> Script {
    // Well into the upload: stop reading, so that the client waits for room
    // to write, and stop the client.
    if (++*lines == 1000) {
      Stop(pid);
      return {testing::StopReading()};
    }
    return {};
  })});
  ASSERT_TRUE(server.ok()) << server.error().message();
  const auto started = std::chrono::steady_clock::now();
  testing::BinaryRun run = job.Run((*server)->port(), &pid);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(run.exit_status, 75) << run.out;
  EXPECT_TRUE(LogHas(run.out, kStopped)) << run.out;
  EXPECT_FALSE(LogHas(run.out, "[error]")) << run.out;
  EXPECT_TRUE(job.Has("big.csv"));
  const ConnectionRecord& rec = (*server)->Stop()[0];
  EXPECT_FALSE(Said(rec, ".\r\n"));
  EXPECT_FALSE(Said(rec, "QUIT\r\n"));
}

// A wait on the server (here for the reply to EHLO, bounded by five
// minutes) ends at once.
TEST(StopSignal, EndsAWaitOnTheServerAtOnce) {
  StoppedJob job;
  testing::WriteFile(job.source() + "/a.csv", "A");
  std::atomic<pid_t> pid{0};
  testing::Responder good = testing::GoodResponder();
  auto server = testing::ScriptedServer::Start(
      {{SendLine("220 localhost ESMTP scripted"),
        testing::Respond([&pid, good](const std::string& line, const ConnectionRecord& rec) -> Script {
          if (!line.starts_with("EHLO")) return good(line, rec);
          Stop(pid);
          return {testing::Silence()};
        })}});
  ASSERT_TRUE(server.ok());
  const auto started = std::chrono::steady_clock::now();
  testing::BinaryRun run = job.Run((*server)->port(), &pid);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(run.exit_status, 75) << run.out;
  EXPECT_TRUE(LogHas(run.out, kStopped)) << run.out;
  EXPECT_TRUE(job.Has("a.csv"));
  EXPECT_FALSE(Said((*server)->Finish()[0], "QUIT\r\n"));
}

// Once the end of the data went out, the verdict is waited for and the
// acceptance recorded; then no handling and no message starts, QUIT goes
// over the idle session, and the next run handles the accepted file without
// mailing it again, and mails the rest.
TEST(StopSignal, WaitsForTheVerdictThenStartsNothingNew) {
  StoppedJob job;
  job.config().MaxMessageSize = 5000;  // one file a message, past the 2 KiB kept
  testing::WriteFile(job.source() + "/a.csv", std::string(1500, 'a'));
  testing::WriteFile(job.source() + "/b.csv", std::string(1500, 'b'));
  std::atomic<pid_t> pid{0};
  auto server = testing::ScriptedServer::Start(
      {WithData([&pid](const std::string& line) -> Script {
         if (line != ".") return {};
         Stop(pid);
         return {testing::Pause(std::chrono::milliseconds(300)), SendLine("250 2.0.0 OK: queued")};
       }),
       testing::GoodServer()});
  ASSERT_TRUE(server.ok());
  testing::BinaryRun stopped = job.Run((*server)->port(), &pid);
  EXPECT_EQ(stopped.exit_status, 75) << stopped.out;
  EXPECT_TRUE(LogHas(stopped.out, kStopped)) << stopped.out;
  EXPECT_TRUE(job.Has("a.csv"));  // accepted, its handling not begun
  EXPECT_TRUE(job.Has("b.csv"));  // its message not begun

  testing::BinaryRun next = job.Run((*server)->port());
  EXPECT_EQ(next.exit_status, 0) << next.out;
  EXPECT_FALSE(job.Has("a.csv"));
  EXPECT_FALSE(job.Has("b.csv"));
  const auto& records = (*server)->Finish();
  const auto datas = [](const ConnectionRecord& rec) {
    return std::count(rec.received.begin(), rec.received.end(), "DATA\r\n");
  };
  EXPECT_EQ(datas(records[0]), 1);
  EXPECT_TRUE(Said(records[0], "QUIT\r\n"));
  EXPECT_EQ(datas(records[1]), 1);  // b.csv alone
}

}  // namespace
}  // namespace larkpost::app
