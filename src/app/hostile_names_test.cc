// Source file names that break naive code (blanks, quotes, backslashes, line
// breaks, bytes that are not UTF-8, a leading dash, placeholder and format
// text), sent by the built binary and then moved and renamed: the attachment
// names on the wire, the log lines, and the names on disk.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mime/base64.h"
#include "testing/config_file.h"
#include "testing/good_server.h"
#include "testing/run_binary.h"
#include "testing/run_fixture.h"
#include "testing/scripted_server.h"
#include "testing/temp_dir.h"

namespace larkpost::app {
namespace {

struct Name {
  std::string on_disk;
  // Quoted as %q does, as in the debug lines.
  std::string quoted;
  // The Content-Disposition field after its name: a quoted-string for
  // printable ASCII, else RFC 2231 percent-encoding; on a line of its own
  // when the first line cannot hold it.
  std::string disposition;
};

// In ascending byte order, the order of the listing and of the attachments.
const std::vector<Name>& Names() {
  static const std::vector<Name> names = {
      {"-dash.csv", R"("-dash.csv")", R"(attachment; filename="-dash.csv")"},
      {"100%s%n{}.csv", R"("100%s%n{}.csv")", R"(attachment; filename="100%s%n{}.csv")"},
      {"a b.csv", R"("a b.csv")", R"(attachment; filename="a b.csv")"},
      {"back\\slash.csv", R"("back\\slash.csv")", R"(attachment; filename="back\\slash.csv")"},
      {"bad\xff\xfe.csv", R"("bad\xff\xfe.csv")", "attachment; filename*=UTF-8''bad%FF%FE.csv"},
      {"new\nline.csv", R"("new\nline.csv")", "attachment; filename*=UTF-8''new%0Aline.csv"},
      {"say \"hi\".csv", R"("say \"hi\".csv")", R"(attachment; filename="say \"hi\".csv")"},
      {"smuggle\r\n.\r\nRSET\r\n.csv", R"("smuggle\r\n.\r\nRSET\r\n.csv")",
       "attachment;\r\n filename*=UTF-8''smuggle%0D%0A.%0D%0ARSET%0D%0A.csv"},
      {"tab\there.csv", R"("tab\there.csv")", "attachment; filename*=UTF-8''tab%09here.csv"},
      {"zero\u200bwidth.csv", R"("zero\u200bwidth.csv")",
       "attachment; filename*=UTF-8''zero%E2%80%8Bwidth.csv"},
      {"{year}-{orig_filename}{orig_fileext}.csv", R"("{year}-{orig_filename}{orig_fileext}.csv")",
       "attachment;\r\n filename=\"{year}-{orig_filename}{orig_fileext}.csv\""},
      {"évian ünïcode.csv", R"("évian ünïcode.csv")",
       "attachment;\r\n filename*=UTF-8''%C3%A9vian%20%C3%BCn%C3%AFcode.csv"},
  };
  return names;
}

std::string ContentOf(size_t i) { return "row " + std::to_string(i) + "\n.dot\n"; }

// `name` split at its last dot: {name part, extension}.
std::pair<std::string, std::string> SplitExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  return {name.substr(0, dot), name.substr(dot)};
}

TEST(HostileNames, ReachTheWireEncodedAndTheDiskRenamedLiterally) {
  struct Rule {
    const char* name;
    bool move;
    const char* rename;
    const char* folder;  // where the renamed files go, below the work folder
    std::string (*renamed)(const std::string& part, const std::string& ext);
  } rules[] = {
      {"move and rename", true, "{orig_filename}-sent{orig_fileext}", "sent",
       [](const std::string& part, const std::string& ext) { return part + "-sent" + ext; }},
      {"rename in place", false, "done {orig_fileext} {orig_filename}", "outbox",
       [](const std::string& part, const std::string& ext) { return "done " + ext + " " + part; }},
  };
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.name);
    testing::TempDir work;
    testing::TempDir config_dir;
    const std::string source = work.Join("outbox");
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    for (size_t i = 0; i < Names().size(); ++i) {
      testing::WriteFile(source + "/" + Names()[i].on_disk, ContentOf(i));
    }
    testing::WriteFile(source + "/skipped.txt", "not matched\n");

    auto server = testing::ScriptedServer::Start({testing::GoodServer()});
    ASSERT_TRUE(server.ok()) << server.error().message();
    config::appConfig c;
    c.SMTP.Host = "127.0.0.1";
    c.SMTP.Port = (*server)->port();
    c.SMTP.Username = "larkpost";
    c.SMTP.Password = "secret";
    c.Mail.From = "robot@example.org";
    c.Mail.To = {"ops@example.org"};
    c.Mail.Subject = "Odd names";
    c.Files.Source = source;
    c.Files.SourceRegex = "\\.csv$";
    c.Files.RenameSourceFiles = true;
    c.Files.MoveSourceFiles = rule.move;
    c.Files.Destination = work.Join("sent");
    c.Files.Rename = rule.rename;
    const std::string config_path = config_dir.Join("config.json");
    testing::WriteConfigFile(config_path, c);

    testing::BinaryRun run = testing::RunBinary({"-debug", "-config", config_path});
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const testing::ConnectionRecord& rec = (*server)->Finish()[0];
    ASSERT_GE(rec.received.size(), 2u);
    const std::string& data = rec.received[rec.received.size() - 2];
    ASSERT_TRUE(data.ends_with("\r\n.\r\n")) << data;

    // Every attachment, in order, under its encoded name and with its own
    // content; nothing of a name reaches the wire unencoded.
    size_t pos = 0;
    for (size_t i = 0; i < Names().size(); ++i) {
      const Name& name = Names()[i];
      SCOPED_TRACE(name.quoted);
      const std::string part = "Content-Disposition: " + name.disposition + "\r\n\r\n" +
                               mime::EncodeBase64(ContentOf(i)) + "\r\n--";
      size_t at = data.find(part, pos);
      ASSERT_NE(at, std::string::npos) << data;
      pos = at + part.size();
      EXPECT_NE(run.out.find("main.app.run: Source file " + name.quoted + " matches filter"),
                std::string::npos);
    }
    EXPECT_EQ(data.find("smuggle\r\n"), std::string::npos);
    EXPECT_EQ(data.find("\xff"), std::string::npos);

    // One log line per line feed: no name breaks a line or forges one.
    size_t start = 0;
    for (size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = run.out.substr(start, end - start);
      EXPECT_TRUE(line.starts_with("[") && line.find("][debug] ") != std::string::npos) << line;
    }
    EXPECT_EQ(start, run.out.size());

    // On disk: every file renamed by the template, the placeholder text of a
    // name kept literally, the content unchanged, the unmatched file left.
    std::vector<std::string> want = {"outbox/", "outbox/skipped.txt=not matched\n"};
    if (rule.move) want.push_back("sent/");
    for (size_t i = 0; i < Names().size(); ++i) {
      auto [part, ext] = SplitExtension(Names()[i].on_disk);
      want.push_back(std::string(rule.folder) + "/" + rule.renamed(part, ext) + "=" + ContentOf(i));
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(testing::Tree(work.path()), want);
  }
}

}  // namespace
}  // namespace larkpost::app
