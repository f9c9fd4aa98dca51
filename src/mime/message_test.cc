// Tests of the message composer, byte for byte, with a fixed clock and random source.

#include "mime/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "mime/base64.h"
#include "mime/media_types.h"
#include "testing/capped_writer.h"
#include "testing/memory_reader.h"
#include "testing/scoped_env.h"
#include "testing/writers.h"

namespace larkpost::mime {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What the injected random source gives: bytes 0, 1, 2 ... on every call.
constexpr char kBoundary[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d";
// The fixed clock and the fixed random source make these header lines the same in every test. The
// Message-ID's 32 hex digits are 16 random bytes, 00 to 0f. Tests that keep both To and Cc put
// this block in front of their expected output.
constexpr char kHeaders[] =
    "Date: Tue, 28 Jan 2020 09:05:03 +0100\r\n"
    "Message-ID: <000102030405060708090a0b0c0d0e0f@example.com>\r\n"
    "Subject: Monthly report\r\n"
    "From: sender@example.com\r\n"
    "To: a@example.com, b@example.com\r\n"
    "Cc: c@example.com, d@example.com\r\n"
    "MIME-Version: 1.0\r\n";

// The values a MessageContent views, owned by the test.
struct TestMail {
  // These are owned strings and vectors so the view returned by View can point into them. That
  // view must not be used after its TestMail is gone.
  std::string from;
  std::vector<std::string> to;
  std::vector<std::string> copy;
  std::string subject;
  std::string body;
  // Picks text/html over text/plain for the text part. Both kinds are sent quoted-printable.
  bool body_is_html = false;

  // The last member is left empty. Every other field of the view refers to this struct's storage.
  MessageContent View() const { return {from, to, copy, subject, body, body_is_html, {}}; }
};

// Each test gets a fresh fixture, so the mail fields, the call counter and the failure settings
// all start from SetUp's values.
class WriteMessageTest : public ::testing::Test {
 protected:
  // To and Cc both get two addresses so the output matches kHeaders. The body stays empty unless a
  // test sets it.
  void SetUp() override {
    mail_.from = "sender@example.com";
    mail_.to = {"a@example.com", "b@example.com"};
    mail_.copy = {"c@example.com", "d@example.com"};
    mail_.subject = "Monthly report";
  }
  // The returned sources capture this fixture, so they must not outlive it. The clock always
  // returns the same instant, and the scoped time zone renders it with a +0100 offset.
  MessageSources Sources() {
    return MessageSources{
        .now = [] { return std::chrono::system_clock::from_time_t(1580198703); },
        .random =
            [this](std::span<uint8_t> out) {
              // The counter goes up before the failure check, so a failing call is counted too.
              ++random_calls_;
              // With random_good_calls_ at 0 the first call fails, which is the Message-ID. With
              // 1, only the second call fails, which is the boundary.
              if (!random_failure_.empty() && random_calls_ > random_good_calls_) {
                return base::Status::Error(random_failure_);
              }
              // Byte i of each request is i, truncated to 8 bits. So 16 bytes give 000102...0f,
              // and 30 bytes give the 60 digits of kBoundary.
              for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
              return base::Status::OK();
            },
        .media_types = [this]() -> const MediaTypes& { return media_types_; },
    };
  }

  // The message for `files` written into a string; `status` receives the result.
  std::string Compose(std::vector<base::NamedReader*> files, base::Status* status = nullptr) {
    testing::StringWriter sink;
    // No logger is passed, so a failure of the text writer is not reported anywhere in these
    // tests.
    base::Status st = writeMessage(sink, mail_.View(), files, nullptr, Sources());
    if (status != nullptr) {
      *status = st;
    } else {
      // Without a status pointer, a failed composition fails the test. With one, the caller checks
      // the status, and the partial output is still returned.
      EXPECT_TRUE(st.ok()) << st.message();
    }
    return sink.data;
  }

  TestMail mail_;
  MediaTypes media_types_{{}};
  // RandomSourceFailure resets this before each case. Tests compare it to check how many values
  // were drawn.
  int random_calls_ = 0;
  std::string random_failure_;  // returned by every call after the first random_good_calls_
  int random_good_calls_ = 0;
  // Keeps the Date header's offset fixed, whatever the machine's own zone is.
  testing::ScopedTz tz_{"XXX-1"};  // UTC+01:00
};

// `filename` is the parameter with its value, as in filename="a.txt".
std::string PartHeaders(std::string_view media_type, std::string_view filename) {
  // The delimiter begins with CR LF because that line break belongs to the delimiter, not to the
  // part before it. For example, the text "Hello" is followed directly by it. Every attachment
  // here is base64 with disposition attachment.
  return std::string("\r\n--") + kBoundary + "\r\nContent-Type: " + std::string(media_type) +
         "\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; " +
         std::string(filename) + "\r\n\r\n";
}

TEST_F(WriteMessageTest, TextOnly) {
  mail_.body = "Hello";
  // A single text part needs no boundary. Its Content-Type goes straight into the top headers, and
  // the body gets a closing CR LF.
  EXPECT_EQ(Compose({}), std::string(kHeaders) +
                             "Content-Type: text/plain; charset=\"utf-8\"\r\n"
                             "Content-Transfer-Encoding: quoted-printable\r\n"
                             "\r\n"
                             "Hello\r\n");

  // The '=' must become =3D, and the two UTF-8 bytes of é become =C3=A9. The final LF turns into
  // CR LF and is followed by the same closing CR LF as above.
  mail_.body = "<p>a=b \xC3\xA9</p>\n";
  mail_.body_is_html = true;
  EXPECT_EQ(Compose({}), std::string(kHeaders) +
                             "Content-Type: text/html; charset=\"utf-8\"\r\n"
                             "Content-Transfer-Encoding: quoted-printable\r\n"
                             "\r\n"
                             "<p>a=3Db =C3=A9</p>\r\n"
                             "\r\n");
  EXPECT_EQ(random_calls_, 2);  // one Message-ID per message, no boundary
}

TEST_F(WriteMessageTest, NoTextAndNoFiles) {
  mail_.to.clear();
  mail_.copy.clear();
  // With no recipients at all, the To field becomes the empty group undisclosed-recipients:; and
  // no Cc line is written. With no text and no files there is no Content-Type either, only the
  // blank line that ends the headers.
  EXPECT_EQ(Compose({}),
            "Date: Tue, 28 Jan 2020 09:05:03 +0100\r\n"
            "Message-ID: <000102030405060708090a0b0c0d0e0f@example.com>\r\n"
            "Subject: Monthly report\r\n"
            "From: sender@example.com\r\n"
            "To: undisclosed-recipients:;\r\n"
            "MIME-Version: 1.0\r\n"
            "\r\n");
  EXPECT_EQ(random_calls_, 1);  // the Message-ID
}

TEST_F(WriteMessageTest, TextAndAttachments) {
  mail_.body = "Hello";
  // This file has 58 bytes. The first 57 encode into one full 76-character base64 line, and the
  // 58th, 'h', encodes into "aA==" on the next line. The upper-case .PDF still maps to
  // application/pdf.
  testing::MemoryReader report("/srv/out/report.PDF",
                               "01234567890123456789012345678901234567890123456789abcdefgh");
  // An empty file still gets its part headers. They are followed only by the blank line and then
  // the closing delimiter.
  testing::MemoryReader readme("/srv/out/README", "");
  // The multipart Content-Type is folded onto a continuation line that starts with a space. The
  // text part repeats the headers of a text-only message.
  EXPECT_EQ(Compose({&report, &readme}),
            std::string(kHeaders) + "Content-Type: multipart/mixed;\r\n boundary=\"" + kBoundary +
                "\"\r\n"
                "\r\n--" +
                kBoundary +
                "\r\n"
                "Content-Type: text/plain; charset=\"utf-8\"\r\n"
                "Content-Transfer-Encoding: quoted-printable\r\n"
                "\r\n"
                "Hello" +
                PartHeaders("application/pdf", "filename=\"report.PDF\"") +
                "MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODlhYmNkZWZn\r\n"
                "aA==" +
                PartHeaders("application/octet-stream", "filename=\"README\"") + "\r\n--" +
                kBoundary + "--\r\n");
  EXPECT_EQ(random_calls_, 2);  // the Message-ID and the boundary
}

TEST_F(WriteMessageTest, AttachmentsWithoutText) {
  testing::MemoryReader page("index.html", "<p>Hi</p>\n");
  // Without text, the first part is the attachment. Its content "<p>Hi</p>\n" is 10 bytes and
  // encodes to 16 base64 characters, and .html gets a charset parameter.
  EXPECT_EQ(Compose({&page}), std::string(kHeaders) + "Content-Type: multipart/mixed;\r\n boundary=\"" +
                                  kBoundary + "\"\r\n" +
                                  PartHeaders("text/html; charset=utf-8", "filename=\"index.html\"") +
                                  "PHA+SGk8L3A+Cg==\r\n--" + kBoundary + "--\r\n");
}

TEST_F(WriteMessageTest, FileNameAndMediaTypeOfEachAttachment) {
  // Each path maps to an expected media type and Content-Disposition parameter. Trailing slashes
  // are dropped, and the extension is matched regardless of case. Quotes and backslashes are
  // escaped inside the quoted name. A tab or any byte above 0x7F switches to the percent-encoded
  // filename*=UTF-8'' form, even the lone byte E9, which is not valid UTF-8.
  struct Case {
    const char* path;
    const char* media_type;
    const char* filename;
  } cases[] = {
      {"/a/b/archive.tar.gz", "application/octet-stream", R"(filename="archive.tar.gz")"},
      {"/home/u/.profile", "application/octet-stream", R"(filename=".profile")"},
      {"/a/photo.png//", "image/png", R"(filename="photo.png")"},
      {"name.", "application/octet-stream", R"(filename="name.")"},
      {"/a/say \"hi\".txt", "application/octet-stream", R"(filename="say \"hi\".txt")"},
      {"/a/back\\slash.PdF", "application/pdf", R"(filename="back\\slash.PdF")"},
      {"/a/tab\there.pdf", "application/pdf", "filename*=UTF-8''tab%09here.pdf"},
      {"/a/caf\xE9.xml", "text/xml; charset=utf-8", "filename*=UTF-8''caf%E9.xml"},
      {"/a/caf\xC3\xA9.jpg", "image/jpeg", "filename*=UTF-8''caf%C3%A9.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testing::MemoryReader file(c.path, "data");
    // "data" encodes to ZGF0YQ==. So the substring also checks that the body follows the part
    // headers directly.
    EXPECT_THAT(Compose({&file}),
                HasSubstr(PartHeaders(c.media_type, c.filename) + "ZGF0YQ==\r\n"));
  }
}

TEST_F(WriteMessageTest, LargeAttachmentStreamsInFewWrites) {
  std::string content(1024 * 1024 + 5, '\0');
  // The formula makes neighbouring bytes differ, so a chunk written out of place would change the
  // decoded result.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + i / 7);
  testing::MemoryReader file("/data/big.bin", content);
  file.ReadsOf(1000);
  testing::StringWriter sink;
  base::NamedReader* files[] = {&file};
  ASSERT_TRUE(writeMessage(sink, mail_.View(), files, nullptr, Sources()).ok());

  std::string head = PartHeaders("application/octet-stream", "filename=\"big.bin\"");
  size_t start = sink.data.find(head) + head.size();
  std::string close = std::string("\r\n--") + kBoundary + "--\r\n";
  ASSERT_TRUE(sink.data.ends_with(close));
  // The encoded body lies between the part headers and the closing delimiter. The round trip only
  // holds if DecodeBase64 accepts the line breaks in it.
  std::string encoded = sink.data.substr(start, sink.data.size() - close.size() - start);
  base::Result<std::string> decoded = DecodeBase64(encoded);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(*decoded, content);
  // Chunks of about 128 KiB, not one write per read or per line.
  EXPECT_LT(sink.writes, 20);
}

TEST_F(WriteMessageTest, ReadFailureEndsTheTextAtOnce) {
  mail_.body = "Hello";
  std::string content(300000, 'q');
  // Failing at 0 tests an error on the very first read. Failing at 200000 lets part of the file go
  // out first.
  for (size_t fail_at : {size_t{0}, size_t{200000}}) {
    SCOPED_TRACE(fail_at);
    testing::MemoryReader bad("/srv/out/data.bin", content);
    bad.FailAt(fail_at, "input/output error");
    testing::MemoryReader next("/srv/out/next.txt", "more");
    base::Status st;
    std::string text = Compose({&bad, &next}, &st);

    EXPECT_EQ(st.message(),
              "SMTP error (during transmission of attachment \"data.bin\"): input/output error");
    std::string head = PartHeaders("application/octet-stream", "filename=\"data.bin\"");
    size_t start = text.find(head);
    ASSERT_NE(start, std::string::npos);
    // Decoding everything after the part headers only succeeds if nothing follows the partial
    // base64 text. This shows that no closing delimiter and no part for the next file is written
    // after the failure.
    base::Result<std::string> sent = DecodeBase64(text.substr(start + head.size()));
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    // Fewer than fail_at bytes may reach the sink, but the bytes that do must be an exact prefix
    // of the file.
    EXPECT_LE(sent->size(), fail_at);
    EXPECT_EQ(*sent, content.substr(0, sent->size()));
    // Once an earlier file has failed, the next file is never read.
    EXPECT_EQ(next.reads, 0);
  }
}

TEST_F(WriteMessageTest, SinkFailureDuringAttachmentStopsEverything) {
  // The file sizes are ten bytes and one of several hundred kilobytes, so the break is tested both
  // with the whole file pending and with most of it pending.
  for (size_t size : {size_t{10}, size_t{300000}}) {
    SCOPED_TRACE(size);
    // A first, complete run with an identical file finds where the part headers end. The fixed
    // sources make the second run the same byte for byte up to that point.
    testing::MemoryReader probe("/x/a b.txt", std::string(size, 'z'));
    std::string whole = Compose({&probe});
    std::string head = PartHeaders("application/octet-stream", "filename=\"a b.txt\"");
    // The sink breaks right after the part headers.
    testing::CappedWriter sink(whole.find(head) + head.size());
    testing::MemoryReader file("/x/a b.txt", std::string(size, 'z'));
    testing::MemoryReader next("/x/next.txt", "more");
    base::NamedReader* files[] = {&file, &next};
    base::Status st = writeMessage(sink, mail_.View(), files, nullptr, Sources());
    EXPECT_EQ(st.message(),
              "SMTP error (during transmission of attachment \"a b.txt\"): connection lost");
    // After the sink's first failure, the composer must not try another write.
    EXPECT_EQ(sink.writes_after_failure, 0);
    EXPECT_EQ(next.reads, 0);
  }
}

TEST_F(WriteMessageTest, BodyWriteFailureIsLoggedAndIgnored) {
  mail_.body = "Hello";
  testing::StringWriter log_sink;
  auto logger = log::NewLogger(&log_sink, log::kInfo);
  testing::FailingWriter sink("broken pipe");
  // A failing sink during the text part does not fail writeMessage. The error from closing the
  // quoted-printable writer is logged at error level through the given logger.
  EXPECT_TRUE(writeMessage(sink, mail_.View(), {}, logger.get(), Sources()).ok());
  EXPECT_THAT(
      log_sink.data,
      HasSubstr("[error] smtp.SendMail: Error closing quotedprintable writer: broken pipe\n"));
  // With no logger, the same failure is neither reported nor turned into an error.
  EXPECT_TRUE(writeMessage(sink, mail_.View(), {}, nullptr, Sources()).ok());
}

TEST_F(WriteMessageTest, RandomSourceFailureFailsBeforeWritingAnything) {
  random_failure_ = "no entropy";
  // With good_calls at 0 the Message-ID draw fails. With 1 that draw passes and the boundary draw
  // fails. In both cases the error names the value that could not be made.
  for (int good_calls : {0, 1}) {
    SCOPED_TRACE(good_calls);
    random_good_calls_ = good_calls;
    random_calls_ = 0;
    testing::MemoryReader file("a.txt", "data");
    base::Status st;
    // The empty output and zero reads show that both values are drawn before the first byte is
    // written or the first file is read.
    EXPECT_EQ(Compose({&file}, &st), "");
    EXPECT_EQ(st.message(), good_calls == 0 ? "Could not make the Message-ID: no entropy"
                                            : "Could not make the MIME boundary: no entropy");
    EXPECT_EQ(file.reads, 0);
  }
}

// The size is known before anything is written, and it is what is written:
// with and without text and attachments, empty files, sizes around the
// 57-byte line, and bodies whose quoted-printable form grows.
TEST_F(WriteMessageTest, PreparedSizeIsTheLengthOfTheText) {
  struct Case {
    const char* name;
    std::string body;
    bool html;
    std::vector<size_t> file_sizes;
  } cases[] = {
      {"nothing", "", false, {}},
      {"text only", "Hello\n", false, {}},
      {"html with escapes and long lines",
       "<p>" + std::string(200, 'x') + " = \xC3\xA9 </p>\r\n\tend ", true, {}},
      {"one empty file", "", false, {0}},
      {"text and files around one line", "Hi", false, {1, 56, 57, 58, 114, 115}},
      {"files only", "", false, {2, 3, 4, 171, 300000}},
      {"text and empty files", "line one\nline two\n", false, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mail_.body = c.body;
    mail_.body_is_html = c.html;
    std::vector<testing::MemoryReader> readers;
    // Pointers are taken only after the vector is filled, so the vector's growth cannot move a
    // reader out from under them.
    readers.reserve(c.file_sizes.size());
    for (size_t i = 0; i < c.file_sizes.size(); ++i) {
      std::string content(c.file_sizes[i], '\0');
      // The formula j * 7 + i varies the bytes both within a file and between files.
      for (size_t j = 0; j < content.size(); ++j) content[j] = static_cast<char>(j * 7 + i);
      readers.emplace_back("/out/file" + std::to_string(i) + ".csv", content);
    }
    std::vector<base::NamedReader*> files;
    for (testing::MemoryReader& r : readers) files.push_back(&r);

    // PrepareMessage measures the message without reading any file, as the zero read counts that
    // follow confirm.
    base::Result<PreparedMessage> message = PrepareMessage(mail_.View(), files, Sources());
    ASSERT_TRUE(message.ok()) << message.error().message();
    for (testing::MemoryReader& r : readers) EXPECT_EQ(r.reads, 0);  // nothing read yet
    EXPECT_EQ(message->attachments(), files.size());
    testing::StringWriter sink;
    ASSERT_TRUE(message->WriteTo(sink, nullptr).ok());
    // The announced size must equal the written length exactly. This includes the sizes 56, 57 and
    // 58, which straddle one 57-byte base64 line, and 114 and 115, which straddle two.
    EXPECT_EQ(message->size(), sink.data.size());
  }
}

// A message is measured before its files are opened, from its content and
// the files' names and sizes alone: the frame and the attachments add up to
// the prepared size and to what is written, whatever folds or encodes.
TEST_F(WriteMessageTest, FrameAndAttachmentSizesAddUpToTheMessage) {
  struct File {
    std::string path;
    size_t size;
  };
  // The defaults describe a minimal message, and each case overrides only the fields it tests.
  struct Case {
    const char* name;
    std::string subject = "Monthly report";
    std::string body = "";
    bool html = false;
    std::vector<File> files = {};
    std::vector<std::string> to = {"a@example.com"};
    std::vector<std::string> copy = {};
    std::string from = "sender@example.com";
  };
  // Forty words of about seven characters each make text far longer than a 76-character line. This
  // forces folding in a subject and splits a non-ASCII file name into sections.
  const std::string long_words = [] {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "word" + std::to_string(i) + " ";
    return text;
  }();
  std::vector<std::string> many;
  // Twelve recipients in both To and Cc push those fields onto several folded lines.
  for (int i = 0; i < 12; ++i) many.push_back("recipient" + std::to_string(i) + "@example.org");
  const Case cases[] = {
      {.name = "no body, no files"},
      {.name = "body only", .body = "Hello\nsecond line = \xC3\xA9\n"},
      {.name = "HTML body", .body = "<p>" + std::string(300, 'x') + "</p>", .html = true},
      {.name = "empty subject, no recipients", .subject = "", .to = {}},
      {.name = "files only, around base64 lines",
       .files = {{"/o/a.bin", 0},
                 {"/o/b.bin", 1},
                 {"/o/c.bin", 56},
                 {"/o/d.bin", 57},
                 {"/o/e.bin", 58},
                 {"/o/f.bin", 76 * 57},
                 {"/o/g.bin", 76 * 57 + 1},
                 {"/o/h.bin", 3 * 57 - 1}}},
      {.name = "body and files of known types",
       .body = "See attached.",
       .files = {{"/o/page.html", 10}, {"/o/scan.PDF", 1000}, {"/o/empty.csv", 0}}},
      {.name = "HTML body and a file", .body = "<b>hi</b>", .html = true, .files = {{"x.png", 5}}},
      {.name = "non-ASCII subject",
       .subject = "Rapport mensuel \xC3\xA9t\xC3\xA9 \xE6\x9C\x88",
       .files = {{"a.txt", 3}}},
      {.name = "long subject, folded", .subject = long_words, .files = {{"a.txt", 3}}},
      {.name = "long non-ASCII subject, several encoded-words",
       .subject = long_words + "\xC3\xA9",
       .body = "x"},
      {.name = "subject that looks encoded", .subject = "=?utf-8?q?x?= (1/10)"},
      {.name = "long file name", .files = {{"/o/" + std::string(150, 'n') + ".txt", 7}}},
      {.name = "non-ASCII file names, in sections",
       .files = {{"/o/caf\xC3\xA9.txt", 7},
                 {"/o/" + long_words + "\xC3\xA9\xC3\xA9.pdf", 200},
                 {"/o/quote\"and\\slash.bin", 1}}},
      {.name = "several To and Cc, folded", .files = {{"a.txt", 3}}, .to = many, .copy = many},
      {.name = "sender without a domain", .body = "x", .files = {{"a.txt", 3}}, .from = "robot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mail_.from = c.from;
    mail_.to = c.to;
    mail_.copy = c.copy;
    mail_.subject = c.subject;
    mail_.body = c.body;
    mail_.body_is_html = c.html;
    std::vector<testing::MemoryReader> readers;
    readers.reserve(c.files.size());
    // The frame size comes from the content and from whether any file exists. Each attachment adds
    // a size computed from its path, its length and the media types alone. So the expected total
    // is known without opening any file.
    uint64_t expected = FrameSize(mail_.View(), !c.files.empty(), Sources());
    for (const File& f : c.files) {
      readers.emplace_back(f.path, std::string(f.size, 'b'));
      // A file of 76 * 57 bytes fills exactly 76 base64 lines, and one more byte starts another
      // line. The sum must still match in both cases.
      expected += AttachmentSize(f.path, f.size, media_types_);
    }
    std::vector<base::NamedReader*> files;
    for (testing::MemoryReader& r : readers) files.push_back(&r);

    base::Result<PreparedMessage> message = PrepareMessage(mail_.View(), files, Sources());
    ASSERT_TRUE(message.ok()) << message.error().message();
    EXPECT_EQ(message->size(), expected);
    testing::StringWriter sink;
    ASSERT_TRUE(message->WriteTo(sink, nullptr).ok());
    // Both the prepared size and the written length are checked against the same sum, so a
    // mismatch in either one is caught.
    EXPECT_EQ(sink.data.size(), expected);
  }
}

// A file whose Size() is `declared` but whose reads give `content`: one
// that grew or shrank after the message was measured.
class ResizedFile final : public base::NamedReader {
 public:
  ResizedFile(std::string name, uint64_t declared, std::string content)
      : name_(std::move(name)), declared_(declared), content_(std::move(content)) {}

  std::string Name() const override { return name_; }
  // Each call serves at most 4096 bytes, and returns 0 once content_ is used up, whatever
  // declared_ says.
  base::Result<size_t> Read(std::span<char> buf) override {
    ++reads;
    const size_t n = std::min({buf.size(), size_t{4096}, content_.size() - delivered});
    std::copy_n(content_.data() + delivered, n, buf.data());
    delivered += n;
    return n;
  }
  // Reports the declared size, not the length of content_. So the message is measured with a size
  // the reads will not match.
  uint64_t Size() const override { return declared_; }

  int reads = 0;
  // Counts the bytes copied out so far, which lets the test check how far the writer read.
  size_t delivered = 0;

 private:
  std::string name_;
  uint64_t declared_;
  std::string content_;
};

// The message was declared with the file's size (RFC 1870 SIZE): whatever
// the file gives, no byte past that size is encoded, the message never
// passes the declared length, and the send fails naming the file.
TEST_F(WriteMessageTest, FileThatChangedSizeFailsBeforePassingIt) {
  // 57 * 2300 is a whole number of 57-byte groups, so a full chunk encodes to exactly 2300 base64
  // lines of 76 characters. The cases grow or shrink right at that boundary and past it.
  constexpr size_t kChunk = 57 * 2300;  // what one read of the file asks for
  struct Case {
    const char* name;
    size_t declared;
    size_t actual;
  };
  const Case cases[] = {
      {"grew a hundredfold", 100, 10000},
      {"grew by one byte", 100, 101},
      {"grew right after a whole chunk", kChunk, kChunk + 1},
      {"grew after more than a chunk", kChunk + 30000, kChunk + 130000},
      {"empty file that grew", 0, 5},
      {"shrank", 100, 10},
      {"shrank to nothing", 100, 0},
      {"shrank after more than a chunk", kChunk + 130000, kChunk + 30000},
  };
  mail_.body = "Hello";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(c.actual, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 251);
    ResizedFile file("/srv/out/data.bin", c.declared, content);
    testing::MemoryReader next("/srv/out/next.txt", "more");
    base::NamedReader* files[] = {&file, &next};
    base::Result<PreparedMessage> message = PrepareMessage(mail_.View(), files, Sources());
    ASSERT_TRUE(message.ok()) << message.error().message();
    testing::StringWriter sink;
    base::Status st = message->WriteTo(sink, nullptr);

    EXPECT_EQ(st.message(),
              "SMTP error (during transmission of attachment \"data.bin\"): the file changed size "
              "while it was read (" +
                  std::to_string(c.declared) + " bytes expected)");
    // The writer must stop before it goes past the size it declared.
    EXPECT_LE(sink.data.size(), message->size());
    // The one byte past the declared size is the most the writer may take to learn that the file
    // grew.
    EXPECT_LE(file.delivered, c.declared + 1);  // a growing file is not read on
    EXPECT_EQ(next.reads, 0);
    const std::string head = PartHeaders("application/octet-stream", "filename=\"data.bin\"");
    const size_t start = sink.data.find(head);
    ASSERT_NE(start, std::string::npos);
    base::Result<std::string> sent = DecodeBase64(sink.data.substr(start + head.size()));
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    // The bytes that did go out are a prefix of the file and never more than either size. For
    // "shrank to nothing", the part body is empty.
    EXPECT_LE(sent->size(), std::min(c.declared, c.actual));
    EXPECT_EQ(*sent, content.substr(0, sent->size()));
  }
}

TEST_F(WriteMessageTest, ValuesDrawnAtPreparationAreWrittenAsTheyAre) {
  testing::MemoryReader file("/out/a.csv", "a;b\n");
  base::NamedReader* files[] = {&file};
  MessageSources sources = Sources();
  base::Result<PreparedMessage> message = PrepareMessage(mail_.View(), files, sources);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->message_id(), "<000102030405060708090a0b0c0d0e0f@example.com>");
  // Two draws happen at preparation: one for the Message-ID and one for the boundary.
  EXPECT_EQ(random_calls_, 2);

  // Neither the clock nor the random source is asked again when writing.
  random_failure_ = "drawn again";
  testing::StringWriter sink;
  // Any further draw would now fail. So WriteTo succeeding with the count still at 2 shows that it
  // reuses the prepared values.
  ASSERT_TRUE(message->WriteTo(sink, nullptr).ok());
  EXPECT_EQ(random_calls_, 2);
  // rfind starting at position 0 can only match at the very start. This checks that the output
  // begins with the fixed headers and the boundary.
  EXPECT_EQ(sink.data.rfind(std::string(kHeaders) + "Content-Type: multipart/mixed;\r\n boundary=\"" +
                                kBoundary + "\"\r\n",
                            0),
            0u);
  EXPECT_EQ(message->size(), sink.data.size());
}

TEST(RandomMessageId, UsesTheSendersDomainWhenItCanStandInAMessageId) {
  MessageSources sources;
  // Every byte is 0xAB, so the part before the at-sign is always 32 hex digits "abab...ab".
  sources.random = [](std::span<uint8_t> out) {
    for (uint8_t& b : out) b = 0xAB;
    return base::Status::OK();
  };
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += "ab";
  // The domain is taken from a plain address or from inside angle brackets, and it keeps its case.
  // A domain with non-ASCII letters is converted to its ASCII form, and a bracketed literal is
  // kept whole. A sender without a usable domain falls back to localhost. That covers spaces,
  // empty labels, line breaks, two at-signs and an unclosed bracket.
  struct Case {
    const char* from;
    const char* domain;
  } cases[] = {
      {"robot@example.org", "example.org"},
      {"Robot@Mail.Example.ORG", "Mail.Example.ORG"},
      {"Robot <robot@example.org>", "example.org"},
      {"robot@b\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
      {"robot@[192.0.2.1]", "[192.0.2.1]"},
      {"robot", "localhost"},
      {"", "localhost"},
      {"robot@", "localhost"},
      {"robot@exa mple.org", "localhost"},
      {"robot@example..org", "localhost"},
      {"robot@.example.org", "localhost"},
      {"robot@example.org>\r\nBcc: x", "localhost"},
      {"a@b@relay.example.net", "localhost"},
      {"robot@[1.2.3.4", "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    base::Result<std::string> id = randomMessageId(sources, c.from);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, "<" + hex + "@" + c.domain + ">");
  }
}

// Whatever the values hold, the header section has no line break but its
// own CR LF line ends, and every line is a field or a folded continuation.
TEST_F(WriteMessageTest, NoValueBreaksTheHeaderSection) {
  // The value mixes CR LF, a bare LF, LF CR and a trailing bare CR. If copied as it is into the
  // header section, it would add Bcc and X-Evil fields.
  const std::string hostile = "x\r\nBcc: victim@example.net\n\rX-Evil: 1\r";
  mail_.from = "sender@example.com" + hostile;
  mail_.to = {"a@example.com" + hostile, "b@example.com"};
  mail_.copy = {hostile};
  mail_.subject = "Report" + hostile;
  // The file name carries the same value into the part headers. The two whole-text checks at the
  // end cover those headers.
  testing::MemoryReader file("/out/a" + hostile + ".csv", "data");
  std::string text = Compose({&file});
  // The header section ends at the first blank line. The +2 keeps its last CR LF, so every header
  // line ends with one.
  const std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
  size_t start = 0;
  // Splits on CR LF. Any CR or LF still left inside a piece is a stray line break.
  for (size_t end; (end = head.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = head.substr(start, end - start);
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    // A line that is neither a field nor a continuation would mean a value had spilled onto a line
    // of its own.
    EXPECT_TRUE(line.starts_with(" ") || std::regex_search(line, std::regex("^[A-Za-z-]+: ")));
    EXPECT_FALSE(line.starts_with("Bcc") || line.starts_with("X-Evil"));
  }
  // The equality shows the section ends in CR LF with nothing left unparsed.
  EXPECT_EQ(start, head.size());
  EXPECT_THAT(text, Not(HasSubstr("\nBcc")));
  EXPECT_THAT(text, Not(HasSubstr("\nX-Evil")));
}

TEST(RandomBoundary, SystemSourceDrawsAFreshBoundaryEachTime) {
  MessageSources sources = SystemMessageSources();
  base::Result<std::string> first = randomBoundary(sources);
  base::Result<std::string> second = randomBoundary(sources);
  ASSERT_TRUE(first.ok() && second.ok());
  // A boundary is 30 random bytes written as lower-case hex.
  const std::regex hex60("[0-9a-f]{60}");
  EXPECT_TRUE(std::regex_match(*first, hex60)) << *first;
  EXPECT_TRUE(std::regex_match(*second, hex60)) << *second;
  // Two draws from the system source must differ. Equal values would mean a fixed or reused
  // source.
  EXPECT_NE(*first, *second);

  // And each composed message carries its own.
  MessageContent content;
  testing::MemoryReader a("a.txt", "data"), b("b.txt", "data");
  testing::StringWriter one, two;
  base::NamedReader* files_a[] = {&a};
  base::NamedReader* files_b[] = {&b};
  ASSERT_TRUE(writeMessage(one, content, files_a, nullptr, sources).ok());
  ASSERT_TRUE(writeMessage(two, content, files_b, nullptr, sources).ok());
  std::smatch m1, m2;
  const std::regex header("boundary=\"([0-9a-f]{60})\"");
  ASSERT_TRUE(std::regex_search(one.data, m1, header));
  ASSERT_TRUE(std::regex_search(two.data, m2, header));
  // Two messages composed with the same sources must each draw a different boundary.
  EXPECT_NE(m1[1].str(), m2[1].str());
}

}  // namespace
}  // namespace larkpost::mime
