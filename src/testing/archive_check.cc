/*
 * Runs three separate ZIP readers over one archive and compares what each reports with stat() and
 * the bytes of the source files. unzip -t checks integrity, a Python helper reports each entry as
 * JSON, and bsdtar -tvf lists the entries. Both unzip and bsdtar also extract into fresh temporary
 * folders, which ExpectExtracted compares file by file. Every tool runs under the same UTF-8
 * locale, and every check walks `names` in order, so the entry order in the archive matters.
 */
#include "testing/archive_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string_view>

#include "testing/run_binary.h"
#include "testing/temp_dir.h"
#include "zip/zip_format.h"

namespace larkpost::testing {
namespace {

using json = nlohmann::json;

// The tools print and take names as UTF-8 in this locale, whatever the
// test runner's.
BinaryOptions Utf8() {
  BinaryOptions options;
  options.env = {"LC_ALL=C.UTF-8"};
  return options;
}
// Built once, when the file's statics are initialised, and shared by every run.
const BinaryOptions kUtf8 = Utf8();

// Lower-case hex, two digits a byte: "ab" gives "6162"; names are compared in this form so the raw
// bytes must match, whatever their decoding.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// "-rw-r-----" for a regular file of mode 0640.
std::string ModeString(mode_t mode) {
  std::string out = "-";
  // Three passes from the owner's bits down: for 0640 they give "rw-", then "r--", then "---".
  for (int shift = 6; shift >= 0; shift -= 3) {
    out += (mode >> shift) & 4 ? 'r' : '-';
    out += (mode >> shift) & 2 ? 'w' : '-';
    out += (mode >> shift) & 1 ? 'x' : '-';
  }
  return out;
}

// MS-DOS date and time fields as Python's zipfile gives them.
json DosTime(time_t mtime) {
  std::tm tm{};
  ::localtime_r(&mtime, &tm);
  // localtime_r gives local fields, and the DOS format keeps seconds in two-second steps, so 37
  // seconds becomes 36.
  return json::array(
      {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec / 2 * 2});
}

void ExpectExtracted(const std::string& tool, const std::string& folder, const std::string& source,
                     const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    SCOPED_TRACE(tool + " extracted " + name);
    struct stat want {
    }, got{};
    ASSERT_EQ(::stat((source + "/" + name).c_str(), &want), 0);
    ASSERT_EQ(::stat((folder + "/" + name).c_str(), &got), 0);
    EXPECT_TRUE(S_ISREG(got.st_mode));
    EXPECT_EQ(got.st_mode & 0777, want.st_mode & 0777);
    EXPECT_EQ(got.st_mtime, want.st_mtime);
    EXPECT_TRUE(ReadFile(folder + "/" + name) == ReadFile(source + "/" + name));
  }
}

}  // namespace

void ExpectArchiveHolds(const std::string& archive, const std::string& source,
                        const std::vector<std::string>& names) {
  SCOPED_TRACE("archive " + archive);
  BinaryRun unzip = RunProgram("/usr/bin/unzip", {"-t", archive}, kUtf8);
  EXPECT_EQ(unzip.exit_status, 0) << unzip.out << unzip.err;
  EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;

  BinaryRun python = RunProgram(
      "/usr/bin/python3", {LARKPOST_SOURCE_DIR "/src/testing/read_zip.py", archive, source}, kUtf8);
  ASSERT_EQ(python.exit_status, 0) << python.err;
  const json read = json::parse(python.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(read.is_object()) << python.out;
  // Python's testzip yields None when every entry reads back intact; the script passes it on as
  // JSON null.
  EXPECT_EQ(read["testzip"], nullptr);
  const json& entries = read["entries"];
  // Entries are matched to `names` by position, so the counts must agree before indexing.
  ASSERT_EQ(entries.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    SCOPED_TRACE("zipfile: " + name);
    struct stat st {};
    ASSERT_EQ(::stat((source + "/" + name).c_str(), &st), 0);
    const json& e = entries[i];
    EXPECT_EQ(e["name"], Hex(name));
    EXPECT_EQ(e["utf8_flag"], zip::IsUtf8(name));
    EXPECT_EQ(e["create_system"], 3);
    // The expected mode joins the regular-file type to the permission bits, so an entry stored
    // with another type or extra bits fails.
    EXPECT_EQ(e["mode"], S_IFREG | (st.st_mode & 0777));
    EXPECT_EQ(e["size"], static_cast<uint64_t>(st.st_size));
    EXPECT_EQ(e["date_time"], DosTime(st.st_mtime));
    EXPECT_EQ(e["same"], true);
  }

  BinaryRun list = RunProgram("/usr/bin/bsdtar", {"-tvf", archive}, kUtf8);
  EXPECT_EQ(list.exit_status, 0) << list.err;
  // Offset of the next unread line of the listing; each name consumes exactly one line, in order.
  size_t at = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE("bsdtar -tvf: " + name);
    struct stat st {};
    ASSERT_EQ(::stat((source + "/" + name).c_str(), &st), 0);
    const size_t end = list.out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << list.out;
    const std::string line = list.out.substr(at, end - at);
    at = end + 1;
    EXPECT_TRUE(line.starts_with(ModeString(st.st_mode & 0777) + " ")) << line;
    EXPECT_TRUE(line.ends_with(" " + name)) << line;
    // The size must appear as a separate word somewhere in the line, e.g. " 1200 " for a 1200-byte
    // file.
    EXPECT_NE(line.find(fmt::format(" {} ", st.st_size)), std::string::npos) << line;
  }
  // Reaching exactly the end proves the listing has no lines beyond the expected entries.
  EXPECT_EQ(at, list.out.size()) << list.out;

  // Two separate folders, so one tool's extraction cannot satisfy the other's check.
  TempDir by_unzip, by_bsdtar;
  BinaryRun unzipped =
      RunProgram("/usr/bin/unzip", {"-q", "-o", archive, "-d", by_unzip.path()}, kUtf8);
  EXPECT_EQ(unzipped.exit_status, 0) << unzipped.out << unzipped.err;
  ExpectExtracted("unzip", by_unzip.path(), source, names);
  BinaryRun untarred =
      RunProgram("/usr/bin/bsdtar", {"-xpf", archive, "-C", by_bsdtar.path()}, kUtf8);
  EXPECT_EQ(untarred.exit_status, 0) << untarred.err;
  ExpectExtracted("bsdtar", by_bsdtar.path(), source, names);
}

}  // namespace larkpost::testing
