// The mailing run of the built binary against the scripted server, where
// the process itself matters: its open-file limit, and a file rewritten
// while the server holds the data.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "testing/config_file.h"
#include "testing/good_server.h"
#include "testing/run_binary.h"
#include "testing/run_fixture.h"
#include "testing/scripted_server.h"
#include "testing/temp_dir.h"

namespace larkpost::app {
namespace {

using testing::ConnectionRecord;
using testing::Script;
using testing::SendLine;

// A source folder "outbox" and a configuration that sends its "*.csv" files
// to the scripted server on `port` and deletes them.
class MailJob {
 public:
  explicit MailJob(uint16_t port) {
    source_ = work_.Join("outbox");
    EXPECT_EQ(::mkdir(source_.c_str(), 0755), 0);
    config_.SMTP.Host = "127.0.0.1";
    config_.SMTP.Port = port;
    config_.SMTP.Username = "larkpost";
    config_.SMTP.Password = "secret";
    config_.Mail.From = "robot@example.org";
    config_.Mail.To = {"ops@example.org"};
    config_.Mail.Subject = "Exports";
    config_.Files.Source = source_;
    config_.Files.SourceRegex = "\\.(csv|bin)$";
    config_.Files.DeleteSourceFiles = true;
  }

  const std::string& source() const { return source_; }
  std::vector<std::string> Tree() const { return testing::Tree(work_.path()); }

  testing::BinaryRun Run(const testing::BinaryOptions& options = {}) {
    const std::string path = config_dir_.Join("config.json");
    testing::WriteConfigFile(path, config_);
    return testing::RunBinary({"-config", path}, options);
  }

 private:
  testing::TempDir work_;
  testing::TempDir config_dir_;
  std::string source_;
  config::appConfig config_;
};

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The lines of `out` without their time stamps: "[level] message".
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = out.substr(start, end - start);
    size_t stamp_end = line.find(']');
    lines.push_back(stamp_end == std::string::npos ? line : line.substr(stamp_end + 1));
  }
  return lines;
}

rlim_t HardOpenFileLimit() {
  rlimit lim{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  return lim.rlim_max;
}

constexpr int kManyFiles = 3000;

// cron and most service managers start jobs with a soft limit of 1024 open
// files; the binary raises it to the hard limit and sends every file.
TEST(RunBinary, SendsMoreFilesThanTheSoftOpenFileLimit) {
  const rlim_t hard = HardOpenFileLimit();
  if (hard != RLIM_INFINITY && hard < kManyFiles + 100) {
    GTEST_SKIP() << "the hard open-file limit " << hard << " is too low for " << kManyFiles
                 << " files";
  }
  auto server = testing::ScriptedServer::Start({testing::GoodServer()});
  ASSERT_TRUE(server.ok()) << server.error().message();
  MailJob run((*server)->port());
  for (int i = 0; i < kManyFiles; ++i) {
    testing::WriteFile(fmt::format("{}/f{:04d}.csv", run.source(), i), fmt::format("row {}\n", i));
  }
  testing::BinaryOptions options;
  options.open_files = {{1024, hard == RLIM_INFINITY ? kManyFiles + 1000 : hard}};
  testing::BinaryRun result = run.Run(options);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "");
  const ConnectionRecord& rec = (*server)->Finish()[0];
  ASSERT_GE(rec.received.size(), 2u);
  const std::string& data = rec.received[rec.received.size() - 2];
  EXPECT_EQ(Count(data, "Content-Disposition: attachment; filename="), size_t{kManyFiles});
  EXPECT_NE(data.find("filename=\"f2999.csv\""), std::string::npos);
  EXPECT_EQ(run.Tree(), std::vector<std::string>{"outbox/"});
}

// When even the hard limit is too low, the run says so before connecting,
// and nothing changes.
// More files than can be open at once no longer stop the run: they go in
// as many messages as the open-file room needs, over one connection.
TEST(RunBinary, MoreFilesThanCanBeOpenGoInSeveralMessages) {
  auto server = testing::ScriptedServer::Start({testing::GoodServer()});
  ASSERT_TRUE(server.ok()) << server.error().message();
  MailJob run((*server)->port());
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    testing::WriteFile(fmt::format("{}/f{:04d}.csv", run.source(), i), "x");
  }
  testing::BinaryOptions options;
  options.open_files = {{64, 64}};
  testing::BinaryRun result = run.Run(options);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  const ConnectionRecord& rec = (*server)->Finish()[0];
  std::string names;
  size_t messages = 0;
  for (const std::string& entry : rec.received) {
    if (!entry.starts_with("Date: ")) continue;
    ++messages;
    EXPECT_LE(Count(entry, "filename=\"f"), size_t{64});
    for (size_t at = 0; (at = entry.find("filename=\"f", at)) != std::string::npos; ++at) {
      names += entry.substr(at + 10, 5) + " ";
    }
  }
  EXPECT_GT(messages, 1u);
  std::string want;
  for (int i = 0; i < kFiles; ++i) want += fmt::format("f{:04d} ", i);
  EXPECT_EQ(names, want);  // each file once, in name order
  EXPECT_EQ(run.Tree(), std::vector<std::string>{"outbox/"});
}

// Just under the limit still goes out in one message: what is kept back for
// the send is enough for the connection, the state folder and the files it
// reads meanwhile (a few descriptors more may come inherited from the test
// runner).
TEST(RunBinary, FilesUpToTheRoomLeftAreSent) {
  auto server = testing::ScriptedServer::Start({testing::GoodServer()});
  ASSERT_TRUE(server.ok()) << server.error().message();
  MailJob run((*server)->port());
  constexpr int kFiles = 960;
  for (int i = 0; i < kFiles; ++i) {
    testing::WriteFile(fmt::format("{}/f{:04d}.csv", run.source(), i), "x");
  }
  testing::BinaryOptions options;
  options.open_files = {{1024, 1024}};
  testing::BinaryRun result = run.Run(options);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  const ConnectionRecord& rec = (*server)->Finish()[0];
  ASSERT_GE(rec.received.size(), 2u);
  EXPECT_EQ(Count(rec.received[rec.received.size() - 2], "filename=\"f"), size_t{kFiles});
  EXPECT_EQ(run.Tree(), std::vector<std::string>{"outbox/"});
}

// An exporter rewrites the file in place, at the same size, while the
// server is still taking the data: the mail carries half of each version,
// so the file must stay for the next run.
TEST(RunBinary, AFileRewrittenInPlaceDuringTheSendIsNotDeleted) {
  // Larger than what the loopback connection can hold in flight, so part of
  // the file is read only after the rewrite.
  constexpr size_t kSize = size_t{32} << 20;
  std::string path;  // set before the server can reach the hook
  testing::Responder good = testing::GoodResponder();
  testing::Responder data_lines = [&, lines = 0, good](const std::string&,
                                                       const ConnectionRecord&) mutable -> Script {
    if (++lines < 200) return {};
    // The server holds about 15 KB of the data; the rest waits.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    const std::string chunk(1 << 20, 'B');
    for (size_t at = 0; at < kSize; at += chunk.size()) {
      if (::pwrite(fd.get(), chunk.data(), chunk.size(), static_cast<off_t>(at)) !=
          static_cast<ssize_t>(chunk.size())) {
        ADD_FAILURE() << "rewrite failed";
        break;
      }
    }
    return {testing::ReadData(), SendLine("250 2.0.0 OK: queued"), testing::Respond(good)};
  };
  auto server = testing::ScriptedServer::Start({{
      SendLine("220 localhost ESMTP scripted"),
      testing::Respond([good, data_lines](const std::string& line,
                                          const ConnectionRecord& rec) -> Script {
        if (line != "DATA") return good(line, rec);
        return {SendLine("354 End data with <CR><LF>.<CR><LF>"), testing::Respond(data_lines)};
      }),
  }});
  ASSERT_TRUE(server.ok()) << server.error().message();
  MailJob run((*server)->port());
  path = run.source() + "/big.bin";
  testing::WriteFile(path, std::string(kSize, 'A'));
  testing::WriteFile(run.source() + "/small.csv", "S");
  // A time well before the rewrite, however coarse the file system's clock.
  const struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);

  testing::BinaryRun result = run.Run();
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  EXPECT_EQ(Lines(result.out), std::vector<std::string>{
                                   "[warning] Source file \"big.bin\" changed after it was sent; "
                                   "left in place"});
  std::string data;
  for (const std::string& entry : (*server)->Finish()[0].received) data += entry;
  // Both versions went out: "AAA" and "BBB" in base64.
  EXPECT_NE(data.find("QUFBQUFB"), std::string::npos);
  EXPECT_NE(data.find("QkJCQkJC"), std::string::npos);
  // The rewritten file stays whole; the untouched one was handled.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), kSize);
  EXPECT_EQ(::access((run.source() + "/small.csv").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace larkpost::app
