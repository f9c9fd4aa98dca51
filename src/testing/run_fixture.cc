/*
 * Sets up and inspects a mailing run for tests. The constructor fills a config pointing at a fresh
 * source folder and a separate state folder, creates a logger writing into memory and a clock
 * fixed at now_ that counts its reads. Run hands all of these to run::MailFiles, and the helpers
 * then read back the log, the files on disk and the fake client. Reset clears what one run
 * recorded, and StartOver also empties the temporary folder so a test can run again from scratch.
 */
#include "testing/run_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/quoted.h"
#include "log/logger.h"
#include "run/run.h"

namespace larkpost::testing {

std::vector<std::string> Tree(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).string();
    // symlink_status rather than status, so a link is listed as a link and not as its target.
    fs::file_status st = it->symlink_status(ec);
    if (fs::is_symlink(st)) {
      out.push_back(rel + "->" + fs::read_symlink(it->path(), ec).string());
    } else if (fs::is_directory(st)) {
      out.push_back(rel + "/");
    } else if (fs::is_regular_file(st)) {
      out.push_back(rel + "=" + ReadFile(it->path()));
    } else {
      out.push_back(rel + "|");
    }
  }
  // Sorted because directory iteration order is unspecified, which keeps results comparable
  // between runs.
  std::sort(out.begin(), out.end());
  return out;
}

RunFixture::RunFixture() {
  using namespace std::chrono;
  source_ = dir_.Join("outbox");
  // EXPECT rather than ASSERT: a failed mkdir marks the test failed but the constructor carries
  // on.
  EXPECT_EQ(::mkdir(source_.c_str(), 0755), 0);
  // 14:05:09 at +01:00.
  now_ = sys_days{year{2024} / 2 / 3} + hours{13} + minutes{5} + seconds{9};

  // The logger's time source always returns a default TimePoint, so its stamps never vary;
  // LogLines strips them anyway.
  log_ = log::NewLogger(&out_, log::kDebug, [] { return base::TimePoint{}; });
  // Counting reads lets a test check how often the run asked for the time.
  clock_ = [this] {
    ++clock_reads_;
    return now_;
  };
  config_.Mail.From = "export@example.org";
  config_.Mail.To = {"ops@example.org"};
  config_.Mail.Subject = "Daily export";
  config_.Mail.Body = "Attached.";
  Files().Source = source_;
  // The record of accepted files stays in the test's folder.
  Files().StateDirectory = state_.path();
}

bool RunFixture::Run() {
  status_ = run::MailFiles(config_, client_, *log_, clock_);
  return status_ == 0;
}

void RunFixture::SetFilter(std::string re) {
  Files().SourceRegex = std::move(re);
  // Resets the compiled sourceRegex together with the pattern text, so the two cannot disagree.
  Files().sourceRegex.reset();
}

void RunFixture::Put(const std::string& name, const std::string& content) {
  WriteFile(source_ + "/" + name, content);
}

std::string RunFixture::Sub(std::string text) const {
  // pos moves past the inserted folder, so a "$D" inside the folder path itself is not replaced
  // again.
  for (size_t pos = 0; (pos = text.find("$D", pos)) != std::string::npos;) {
    text.replace(pos, 2, dir_.path());
    pos += dir_.path().size();
  }
  return text;
}

std::vector<std::string> RunFixture::LogLines() const {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out_.data.size()) {
    size_t end = out_.data.find('\n', pos);
    // A last line without a newline is still kept, while a trailing newline adds no empty line
    // because the loop stops once pos reaches the end.
    if (end == std::string::npos) end = out_.data.size();
    std::string line = out_.data.substr(pos, end - pos);
    // "[<time>][<level>] message" -> "[<level>] message"
    size_t stamp_end = line.find(']');
    // Everything through the first ']' goes, dropping "[<time>]"; a line with no ']' stays whole.
    lines.push_back(stamp_end == std::string::npos ? line : line.substr(stamp_end + 1));
    pos = end + 1;
  }
  return lines;
}

std::vector<std::string> RunFixture::ListingLines(const std::vector<std::string>& names) const {
  // Built from config_.Files.Source, so a test that changed the source folder gets the matching
  // line.
  std::vector<std::string> lines = {"[debug] main.app.run: Searching for source files in folder " +
                                    base::quoted(config_.Files.Source)};
  for (const std::string& name : names) {
    lines.push_back("[debug] main.app.run: Source file " + base::quoted(name) + " matches filter");
  }
  return lines;
}

void RunFixture::StartOver() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Removes each entry under the folder but not the folder itself, so dir_ stays valid; source_ is
  // recreated afterwards.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_.path(), ec)) {
    fs::remove_all(entry.path(), ec);
  }
  EXPECT_EQ(::mkdir(source_.c_str(), 0755), 0);
  Reset();
}

void RunFixture::Reset() {
  out_.data.clear();
  // Clears the client's counters and records one field at a time.
  client_.calls = 0;
  client_.connects = 0;
  client_.quits = 0;
  client_.files.clear();
  client_.mail = {};
  client_.messages.clear();
  clock_reads_ = 0;
}

}  // namespace larkpost::testing
