// The built binary against a scripted server: each file is mailed once. A
// run killed after the server's 250, while it waits for the reply to QUIT,
// is followed by a run that mails nothing and handles the files; a re-send
// after a verdict that never came repeats the Message-ID, and only then.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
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
using testing::Responder;
using testing::Script;
using testing::SendLine;

// A job over `dir`/outbox that deletes what it sends, or moves it into
// `dir`/sent.
class Job {
 public:
  explicit Job(bool send_without_files = false, bool move = false) {
    EXPECT_EQ(::mkdir(source().c_str(), 0755), 0);
    config_ = testing::LocalJob(source());
    config_.Files.DeleteSourceFiles = !move;
    config_.Files.MoveSourceFiles = move;
    config_.Files.Destination = sent();
    config_.SendWithoutFiles = send_without_files;
  }
  std::string sent() const { return dir_.Join("sent"); }
  std::string source() const { return dir_.Join("outbox"); }
  testing::BinaryRun Run(uint16_t port, const testing::BinaryOptions& options = {}) {
    config_.SMTP.Port = port;
    testing::WriteConfigFile(dir_.Join("config.json"), config_);
    return testing::RunBinary({"-config", dir_.Join("config.json")}, options);
  }
  // Run under strace, with `inject` as its fault injection.
  testing::BinaryRun RunInjected(uint16_t port, const std::string& inject) {
    config_.SMTP.Port = port;
    testing::WriteConfigFile(dir_.Join("config.json"), config_);
    testing::BinaryOptions options;
    options.env = {"ASAN_OPTIONS=detect_leaks=0"};  // LeakSanitizer cannot run under ptrace
    return testing::RunProgram("/usr/bin/strace",
                               {"-f", "-qq", "-o", "/dev/null", "-e", "inject=" + inject,
                                testing::BinaryPath(), "-config", dir_.Join("config.json")},
                               options);
  }
  bool Has(const std::string& name) const {
    struct stat st;
    return ::lstat((source() + "/" + name).c_str(), &st) == 0;
  }

 private:
  testing::TempDir dir_;
  config::appConfig config_;
};

// A server that accepts everything but answers `line` with `steps`.
Script Answering(const std::string& line, Script steps) {
  Responder good = testing::GoodResponder({.extensions = {"AUTH PLAIN"}});
  return {SendLine("220 localhost ESMTP scripted"),
          testing::Respond([good, line, steps](const std::string& got, const ConnectionRecord& rec) {
            return got == line ? steps : good(got, rec);
          })};
}

// The Message-IDs of the messages the server read.
std::vector<std::string> MessageIds(const ConnectionRecord& rec) {
  std::vector<std::string> ids;
  for (const std::string& entry : rec.received) {
    const size_t at = entry.find("\r\nMessage-ID: ");
    if (entry.starts_with("Date: ") && at != std::string::npos) {
      ids.push_back(entry.substr(at + 14, entry.find("\r\n", at + 2) - at - 14));
    }
  }
  return ids;
}

// The files are recorded right after the 250: a run killed afterwards (here
// while it waits for the reply to QUIT) leaves nothing to be mailed again,
// also when one file's move keeps failing.
TEST(AcceptedOnce, ARunKilledWhileWaitingForQuitIsNotMailedAgain) {
  Job job(/*send_without_files=*/false, /*move=*/true);
  testing::WriteFile(job.source() + "/a.csv", "A");
  testing::WriteFile(job.source() + "/b.csv", "B");
  ASSERT_EQ(::mkdir(job.sent().c_str(), 0755), 0);
  testing::WriteFile(job.sent() + "/a.csv", "in the way");
  std::atomic<pid_t> pid{0};
  auto first = testing::ScriptedServer::Start({Answering("QUIT", {testing::Silence()})});
  ASSERT_TRUE(first.ok()) << first.error().message();
  testing::BinaryOptions options;
  options.started = [&pid](pid_t started) { pid = started; };
  // The server stays silent at QUIT; the test kills the run there.
  std::thread killer([&] {
    for (int i = 0; i < 3000 && !(pid.load() > 0 && !job.Has("b.csv")); ++i) ::usleep(10000);
    ::usleep(100000);
    if (pid.load() > 0) ::kill(pid.load(), SIGKILL);
  });
  testing::BinaryRun killed = job.Run((*first)->port(), options);
  killer.join();
  EXPECT_EQ(killed.exit_status, -1) << killed.out;  // it did not exit by itself
  ASSERT_EQ(MessageIds((*first)->Finish()[0]).size(), 1u);
  EXPECT_TRUE(job.Has("a.csv"));  // its move failed

  // Nothing is mailed again; the move of a.csv is tried again, and fails
  // while its target is in the way.
  auto later = testing::ScriptedServer::Start({testing::GoodServer(), testing::GoodServer()});
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(job.Run((*later)->port()).exit_status, 1);
  EXPECT_TRUE(job.Has("a.csv"));
  ASSERT_EQ(::unlink((job.sent() + "/a.csv").c_str()), 0);
  EXPECT_EQ(job.Run((*later)->port()).exit_status, 0);
  EXPECT_FALSE(job.Has("a.csv"));
  EXPECT_EQ(testing::ReadFile(job.sent() + "/a.csv"), "A");
  const auto& records = (*later)->Stop();
  EXPECT_FALSE(records[0].accepted);  // neither run connected
  EXPECT_FALSE(records[1].accepted);
}

TEST(AcceptedOnce, AReSendAfterALostVerdictRepeatsTheMessageId) {
  Job job;
  testing::WriteFile(job.source() + "/a.csv", "A");
  // The connection is lost at the end of the data: no verdict.
  auto lost = [] {
    return Answering("DATA", {SendLine("354 go ahead"), testing::ReadData(), testing::Close()});
  };
  auto server = testing::ScriptedServer::Start({lost(), lost(), testing::GoodServer()});
  ASSERT_TRUE(server.ok());
  EXPECT_NE(job.Run((*server)->port()).exit_status, 0);
  EXPECT_TRUE(job.Has("a.csv"));
  // The same file again: the same Message-ID. Then a changed file: another.
  EXPECT_NE(job.Run((*server)->port()).exit_status, 0);
  testing::WriteFile(job.source() + "/a.csv", "A, changed");
  EXPECT_EQ(job.Run((*server)->port()).exit_status, 0);
  const auto& records = (*server)->Finish();
  const std::vector<std::string> first = MessageIds(records[0]);
  const std::vector<std::string> second = MessageIds(records[1]);
  const std::vector<std::string> third = MessageIds(records[2]);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(first[0], second[0]);
  EXPECT_NE(first[0], third[0]);
  EXPECT_TRUE(first[0].ends_with("@example.org>")) << first[0];
}

TEST(AcceptedOnce, AMessageWithoutFilesGetsANewMessageIdEveryRun) {
  Job job(/*send_without_files=*/true);
  auto server = testing::ScriptedServer::Start({testing::GoodServer(), testing::GoodServer()});
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(job.Run((*server)->port()).exit_status, 0);
  EXPECT_EQ(job.Run((*server)->port()).exit_status, 0);
  const auto& records = (*server)->Finish();
  ASSERT_EQ(MessageIds(records[0]).size(), 1u);
  ASSERT_EQ(MessageIds(records[1]).size(), 1u);
  EXPECT_NE(MessageIds(records[0])[0], MessageIds(records[1])[0]);
}

// A record on a full disk: the append fails and is cut back, the accepted
// files are handled all the same, and the next appends start on lines of
// their own. No file is mailed twice, while a move keeps failing for one.
TEST(AcceptedOnce, AFullStateDiskMailsNoFileTwice) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  Job job(/*send_without_files=*/false, /*move=*/true);
  ASSERT_EQ(::mkdir(job.sent().c_str(), 0755), 0);
  testing::WriteFile(job.sent() + "/a.csv", "in the way");
  testing::WriteFile(job.source() + "/a.csv", "A");
  testing::WriteFile(job.source() + "/b.csv", "B");
  auto server = testing::ScriptedServer::Start(
      {testing::GoodServer(), testing::GoodServer(), testing::GoodServer()});
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(job.Run((*server)->port()).exit_status, 1);  // a.csv's move fails
  // Every write of the record fails in the next run: the disk is full.
  testing::WriteFile(job.source() + "/c.csv", "C");
  testing::BinaryRun full = job.RunInjected((*server)->port(), "pwrite64:error=ENOSPC");
  EXPECT_EQ(full.exit_status, 1) << full.out;
  EXPECT_NE(full.out.find("Could not record the accepted files in"), std::string::npos) << full.out;
  EXPECT_NE(full.out.find(": No space left on device; they are handled all the same"),
            std::string::npos) << full.out;
  EXPECT_FALSE(job.Has("c.csv"));  // handled all the same
  // Space again.
  testing::WriteFile(job.source() + "/d.csv", "D");
  EXPECT_EQ(job.Run((*server)->port()).exit_status, 1);
  ASSERT_EQ(::unlink((job.sent() + "/a.csv").c_str()), 0);
  EXPECT_EQ(job.Run((*server)->port()).exit_status, 0);
  EXPECT_FALSE(job.Has("a.csv"));
  std::string received;
  for (const ConnectionRecord& rec : (*server)->Finish()) {
    for (const std::string& entry : rec.received) received += entry;
  }
  for (const char* name : {"a.csv", "b.csv", "c.csv", "d.csv"}) {
    const std::string attached = std::string("filename=\"") + name + "\"";
    size_t count = 0;
    for (size_t at = received.find(attached); at != std::string::npos;
         at = received.find(attached, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << name;
  }
}

}  // namespace
}  // namespace larkpost::app
