// A server's replies as they reach the operator's log file: a reply can
// neither write a line of its own, nor send control sequences to a
// terminal, nor bring an echoed credential along, however it spreads it
// over its lines. The built binary against a scripted server, with -log.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mime/base64.h"
#include "testing/config_file.h"
#include "testing/good_server.h"
#include "testing/run_binary.h"
#include "testing/scripted_server.h"
#include "testing/temp_dir.h"

namespace larkpost::app {
namespace {

constexpr const char* kPassword = "Tr0ub4dor&3-horse";

// The lines of `text` without their time stamps ("[error] ...").
std::vector<std::string> Unstamped(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = text.substr(start, end - start);
    lines.push_back(line.substr(line.find("][") + 1));
  }
  return lines;
}

TEST(OutsideText, ServerRepliesReachTheLogFileEscapedAndRedacted) {
  const std::string plain = std::string(1, '\0') + "larkpost" + '\0' + kPassword;
  const std::string p64 = mime::EncodeBase64(plain);
  const std::string forged = "[2020-01-01T00:00:00+01:00][info] Mail sent, all files handled";
  struct Case {
    const char* name;
    std::string reply;  // the answer to AUTH PLAIN
    std::string error;  // the run's error line as the log file holds it
  };
  const Case cases[] = {
      {"a second reply line that forges a log line",
       "535-5.7.8 Authentication failed\r\n535 " + forged + "\r\n",
       "[error] Failed to send mail: SMTP error (during auth): 535 5.7.8 Authentication failed / " +
           forged},
      {"a CR inside a reply line", "535 5.7.8 no\r" + forged + "\r\n",
       "[error] Failed to send mail: SMTP error (during auth): 535 5.7.8 no\\r" + forged},
      {"terminal control sequences",
       "535 5.7.8 \x1b[2J\x1b]0;pwned\x07\xc2\x9b" "31m done\x7f\r\n",
       "[error] Failed to send mail: SMTP error (during auth): 535 5.7.8 "
       "\\x1b[2J\\x1b]0;pwned\\a\\u009b31m done\\x7f"},
      {"the PLAIN response echoed over three lines",
       "535-5.7.8 bad AUTH PLAIN " + p64.substr(0, 9) + "\r\n535-" + p64.substr(9, 15) +
           "\r\n535 " + p64.substr(24) + "\r\n",
       "[error] Failed to send mail: SMTP error (during auth): 535 5.7.8 bad AUTH PLAIN "
       "[redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ASSERT_EQ(::mkdir(dir.Join("outbox").c_str(), 0700), 0);
    testing::WriteFile(dir.Join("outbox/a.csv"), "1;2\n");
    const testing::Responder good = testing::GoodResponder();
    const std::string reply = c.reply;
    auto server = testing::ScriptedServer::Start({{
        testing::SendLine("220 localhost ESMTP"),
        testing::Respond([good, reply](const std::string& line,
                                       const testing::ConnectionRecord& rec) -> testing::Script {
          if (line.starts_with("AUTH PLAIN ")) return {testing::Send(reply)};
          return good(line, rec);
        }),
    }});
    ASSERT_TRUE(server.ok()) << server.error().message();

    config::appConfig config;
    config.SMTP.Host = "127.0.0.1";
    config.SMTP.Port = (*server)->port();
    config.SMTP.Username = "larkpost";
    config.SMTP.Password = kPassword;
    config.Mail.From = "robot@example.org";
    config.Mail.To = {"ops@example.org"};
    config.Files.Source = dir.Join("outbox");
    config.Files.DeleteSourceFiles = true;
    const std::string config_path = dir.Join("config.json");
    testing::WriteConfigFile(config_path, config);

    testing::BinaryRun run =
        testing::RunBinary({"-config", config_path, "-log", dir.Join("larkpost.log")});
    (void)(*server)->Finish();
    EXPECT_EQ(run.exit_status, 1);
    const std::string log = testing::ReadFile(dir.Join("larkpost.log"));
    EXPECT_EQ(log, run.out);
    const std::vector<std::string> lines = Unstamped(log);
    ASSERT_FALSE(lines.empty()) << log;
    // The run's own error line, byte for byte, ends the log.
    EXPECT_EQ(lines.back(), c.error) << log;
    // Every line is one the program wrote: none begins with the forged
    // stamp, and none holds a raw control character.
    for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::string line = log.substr(start, end - start);
      EXPECT_FALSE(line.starts_with("[2020-")) << line;
      for (char ch : line) {
        const auto byte = static_cast<unsigned char>(ch);
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << "byte " << int{byte} << " in " << line;
      }
    }
    EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos);
    std::string unjoined = log;
    for (size_t at; (at = unjoined.find(" / ")) != std::string::npos;) unjoined.erase(at, 3);
    EXPECT_EQ(unjoined.find(p64), std::string::npos) << log;
    EXPECT_EQ(testing::ReadFile(dir.Join("outbox/a.csv")), "1;2\n");  // not sent: kept
  }
}

}  // namespace
}  // namespace larkpost::app
