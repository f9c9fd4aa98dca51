// The built binary sending a folder that does not fit one message: the files
// spread over as many messages as the server's SIZE, mail.max_message_size
// and the open-file room need, over one connection, each message's files
// handled right after its own 250. Checked on the wire (each declared SIZE
// is the length the server read, and within the limit), in the log and on
// disk.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/config_file.h"
#include "testing/good_server.h"
#include "testing/run_binary.h"
#include "testing/scripted_server.h"
#include "testing/smtp_data.h"
#include "testing/temp_dir.h"

namespace larkpost::app {
namespace {

using testing::ConnectionRecord;
using testing::Responder;
using testing::Script;
using testing::SendLine;
using testing::Unstuffed;

// One message as the server read it.
struct Received {
  uint64_t declared = 0;  // SIZE= of its MAIL line
  std::string text;       // the data, its end-of-data line and dot-stuffing undone
};

struct Outcome {
  testing::BinaryRun run;
  std::vector<Received> messages;   // those whose data the server read
  std::vector<std::string> errors;  // the log's error lines, without time stamps
  std::vector<std::string> left;    // the files still in the outbox
};

// How many messages the server has seen begin (MAIL lines) on `rec`.
size_t MailCommands(const ConnectionRecord& rec) {
  size_t n = 0;
  for (const std::string& line : rec.received) n += line.starts_with("MAIL FROM:") ? 1 : 0;
  return n;
}

// Files f00.bin, f01.bin, ... of `size` bytes each.
std::vector<std::pair<std::string, std::string>> Files(int count, size_t size) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < count; ++i) {
    files.emplace_back(fmt::format("f{:02d}.bin", i), std::string(size, static_cast<char>('a' + i)));
  }
  return files;
}

struct Job {
  std::vector<std::string> extensions = {"AUTH PLAIN", "8BITMIME"};
  uint64_t max_message_size = 0;
  std::vector<std::pair<std::string, std::string>> files;
  // Answers lines differently from a server that accepts everything; an
  // empty script: the usual answer.
  std::function<Script(const std::string&, const ConnectionRecord&)> change;
};

Outcome RunJob(const Job& job) {
  Outcome out;
  testing::TempDir dir;
  const std::string source = dir.Join("outbox");
  EXPECT_EQ(::mkdir(source.c_str(), 0755), 0);
  for (const auto& [name, content] : job.files) testing::WriteFile(source + "/" + name, content);
  testing::GoodServerOptions options;
  options.extensions = job.extensions;
  Responder good = testing::GoodResponder(options);
  auto change = job.change;
  auto server = testing::ScriptedServer::Start(
      {{SendLine("220 localhost ESMTP scripted"),
        testing::Respond([good, change](const std::string& line, const ConnectionRecord& rec) {
          Script changed = change ? change(line, rec) : Script{};
          return changed.empty() ? good(line, rec) : changed;
        })}});
  if (!server.ok()) {
    ADD_FAILURE() << server.error().message();
    return out;
  }
  config::appConfig c = testing::LocalJob(source);
  c.SMTP.Port = (*server)->port();
  c.Mail.Body = "Attached.";
  c.MaxMessageSize = job.max_message_size;
  c.Files.SourceRegex = ".";
  testing::WriteConfigFile(dir.Join("config.json"), c);
  out.run = testing::RunBinary({"-config", dir.Join("config.json"), "-log", dir.Join("log")});
  const ConnectionRecord& rec = (*server)->Finish()[0];
  uint64_t declared = 0;
  for (const std::string& entry : rec.received) {
    if (entry.starts_with("MAIL FROM:")) {
      const size_t at = entry.find(" SIZE=");
      declared = at == std::string::npos ? 0 : std::stoull(entry.substr(at + 6));
    } else if (entry.starts_with("Date: ")) {
      out.messages.push_back({declared, Unstuffed(entry)});
    }
  }
  const std::string log = testing::ReadFile(dir.Join("log"));
  for (size_t pos = 0, end; (end = log.find('\n', pos)) != std::string::npos; pos = end + 1) {
    const std::string line = log.substr(pos, end - pos);
    const size_t at = line.find("][error] ");
    if (at != std::string::npos) out.errors.push_back(line.substr(at + 9));
  }
  for (const auto& file : job.files) {
    struct stat st;
    if (::stat((source + "/" + file.first).c_str(), &st) == 0) out.left.push_back(file.first);
  }
  return out;
}

// The value of header `name` in `text`, unfolded.
std::string Header(const std::string& text, const std::string& name) {
  const size_t at = text.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  std::string value;
  for (size_t i = at + name.size() + 4; i < text.size(); ++i) {
    if (text.compare(i, 3, "\r\n ") == 0) {
      i += 1;
      continue;
    }
    if (text.compare(i, 2, "\r\n") == 0) break;
    value += text[i];
  }
  return value;
}

// The attachments' file names, in order.
std::vector<std::string> FileNames(const std::string& text) {
  std::vector<std::string> names;
  for (size_t at = 0; (at = text.find("filename=\"", at)) != std::string::npos; ++at) {
    names.push_back(text.substr(at + 10, text.find('"', at + 10) - at - 10));
  }
  return names;
}

TEST(SeveralMessages, SpreadUnderTheSmallerLimit) {
  // Twelve files of 3,000 bytes: about 4,200 bytes each in a message.
  struct Case {
    const char* name;
    std::vector<std::string> extensions;
    uint64_t max_message_size;
    uint64_t limit;
  } cases[] = {
      {"SIZE", {"AUTH PLAIN", "SIZE 20000"}, 0, 20000},
      {"mail.max_message_size", {"AUTH PLAIN"}, 20000, 20000},
      {"both, the setting smaller", {"AUTH PLAIN", "SIZE 30000"}, 20000, 20000},
      {"both, SIZE smaller", {"AUTH PLAIN", "SIZE 15000"}, 30000, 15000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = RunJob({.extensions = c.extensions,
                       .max_message_size = c.max_message_size,
                       .files = Files(12, 3000)});
    EXPECT_EQ(out.run.exit_status, 0) << out.run.out;
    EXPECT_EQ(out.errors, std::vector<std::string>{});
    const size_t n = out.messages.size();
    ASSERT_GT(n, 1u);
    std::vector<std::string> names;
    std::set<std::string> ids;
    for (size_t k = 0; k < n; ++k) {
      const Received& m = out.messages[k];
      if (c.extensions.size() > 1) {
        EXPECT_EQ(m.declared, m.text.size());
      }
      EXPECT_LE(m.text.size(), c.limit);
      EXPECT_EQ(Header(m.text, "Subject"), fmt::format("Export ({}/{})", k + 1, n));
      ids.insert(Header(m.text, "Message-ID"));
      for (std::string& name : FileNames(m.text)) names.push_back(std::move(name));
    }
    EXPECT_EQ(ids.size(), n);
    std::vector<std::string> want;
    for (const auto& file : Files(12, 0)) want.push_back(file.first);
    EXPECT_EQ(names, want);  // every file once, in name order
    EXPECT_EQ(out.left, std::vector<std::string>{});
  }
}

TEST(SeveralMessages, WithoutABindingLimitOneMessageAsBefore) {
  for (const char* size : {"", "SIZE", "SIZE 0", "SIZE 99999999999999999999999"}) {
    SCOPED_TRACE(size);
    std::vector<std::string> extensions = {"AUTH PLAIN"};
    if (*size) extensions.push_back(size);
    Outcome out = RunJob({.extensions = extensions, .files = Files(12, 3000)});
    EXPECT_EQ(out.run.exit_status, 0) << out.run.out;
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(Header(out.messages[0].text, "Subject"), "Export");
    EXPECT_EQ(FileNames(out.messages[0].text).size(), 12u);
    EXPECT_EQ(out.left, std::vector<std::string>{});
  }
}

TEST(SeveralMessages, AFileTooLargeAloneStaysAndTheRestGo) {
  auto files = Files(3, 2000);
  files.insert(files.begin() + 1, {"big.bin", std::string(30000, 'x')});
  Outcome out = RunJob({.extensions = {"AUTH PLAIN", "SIZE 20000"}, .files = files});
  EXPECT_EQ(out.run.exit_status, 1);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_THAT(out.errors[0], ::testing::MatchesRegex(
                                 "Could not send source file \"big.bin\": a message with it alone "
                                 "would be 4[0-9],[0-9]{3} bytes; the server accepts at most "
                                 "20,000 \\(SIZE\\), of which 2,048 are kept for the servers' "
                                 "trace fields"));
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_EQ(FileNames(out.messages[0].text),
            (std::vector<std::string>{"f00.bin", "f01.bin", "f02.bin"}));
  EXPECT_EQ(out.left, std::vector<std::string>{"big.bin"});
}

// A failure at message 2 ends the run there; message 1's files were
// accepted and are already handled, the others stay for the next run.
TEST(SeveralMessages, AFailureAtTheSecondMessageKeepsTheFirstOnesHandling) {
  // Message 2 of 3 fails as each case says.
  struct Case {
    const char* name;
    std::function<Script(const std::string&, const ConnectionRecord&)> change;
    const char* error;  // after "Failed to send mail (message 2 of 3): "
    int exit_status;    // that of the failure at message 2
  } cases[] = {
      {"refused at MAIL",
       [](const std::string& line, const ConnectionRecord& rec) -> Script {
         if (line.starts_with("MAIL") && MailCommands(rec) == 2) {
           return {SendLine("452 4.3.1 Insufficient system storage")};
         }
         return {};
       },
       "SMTP error \\(during mail from\\): 452 4.3.1 Insufficient system storage", 75},
      {"refused at the end of the data",
       [](const std::string& line, const ConnectionRecord& rec) -> Script {
         if (line == "DATA" && MailCommands(rec) == 2) {
           return {SendLine("354 go ahead"), testing::ReadData(),
                   SendLine("554 5.7.1 Message rejected")};
         }
         return {};
       },
       "554 5.7.1 Message rejected", 1},
      {"closed at DATA",
       [](const std::string& line, const ConnectionRecord& rec) -> Script {
         if (line == "DATA" && MailCommands(rec) == 2) return {testing::Close()};
         return {};
       },
       "SMTP error \\(during data\\): .*", 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = RunJob({.extensions = {"AUTH PLAIN", "SIZE 12000"},
                       .files = Files(6, 3000),
                       .change = c.change});
    EXPECT_EQ(out.run.exit_status, c.exit_status);
    ASSERT_FALSE(out.errors.empty());
    EXPECT_THAT(out.errors.back(),
                ::testing::MatchesRegex(std::string("Failed to send mail \\(message 2 of 3\\): ") +
                                        c.error));
    ASSERT_GE(out.messages.size(), 1u);
    EXPECT_EQ(FileNames(out.messages[0].text), (std::vector<std::string>{"f00.bin", "f01.bin"}));
    EXPECT_EQ(out.left, (std::vector<std::string>{"f02.bin", "f03.bin", "f04.bin", "f05.bin"}));
  }
}

}  // namespace
}  // namespace larkpost::app
