// Tests of the message composer, byte for byte, with a fixed clock and random source.

#include "mime/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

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

// What the injected random source gives: bytes 0, 1, 2 ... 29.
constexpr char kBoundary[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d";
constexpr char kHeaders[] =
    "Date: Tue, 28 Jan 2020 09:05:03 +0100\r\n"
    "Subject: Report \xC3\xA9t\xC3\xA9\r\n"
    "From: sender@example.com\r\n"
    "To: a@example.com;b@example.com\r\n"
    "Cc: c@example.com;d@example.com\r\n"
    "MIME-Version: 1.0\r\n";

// The values a MessageContent views, owned by the test.
struct TestMail {
  std::string from;
  std::vector<std::string> to;
  std::vector<std::string> copy;
  std::string subject;
  std::string body;
  bool body_is_html = false;

  MessageContent View() const { return {from, to, copy, subject, body, body_is_html}; }
};

class WriteMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mail_.from = "sender@example.com";
    mail_.to = {"a@example.com", "b@example.com"};
    mail_.copy = {"c@example.com", "d@example.com"};
    mail_.subject = "Report \xC3\xA9t\xC3\xA9";
  }
  MessageSources Sources() {
    return MessageSources{
        .now = [] { return std::chrono::system_clock::from_time_t(1580198703); },
        .random =
            [this](std::span<uint8_t> out) {
              ++random_calls_;
              if (!random_failure_.empty()) return base::Status::Error(random_failure_);
              for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
              return base::Status::OK();
            },
        .media_types = [this]() -> const MediaTypes& { return media_types_; },
    };
  }

  // The message for `files` written into a string; `status` receives the result.
  std::string Compose(std::vector<base::NamedReader*> files, base::Status* status = nullptr) {
    testing::StringWriter sink;
    base::Status st = writeMessage(sink, mail_.View(), files, nullptr, Sources());
    if (status != nullptr) {
      *status = st;
    } else {
      EXPECT_TRUE(st.ok()) << st.message();
    }
    return sink.data;
  }

  TestMail mail_;
  MediaTypes media_types_{{}};
  int random_calls_ = 0;
  std::string random_failure_;
  testing::ScopedTz tz_{"XXX-1"};  // UTC+01:00
};

std::string PartHeaders(std::string_view media_type, std::string_view filename) {
  return std::string("\r\n--") + kBoundary + "\r\nContent-Type: " + std::string(media_type) +
         "; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=" +
         std::string(filename) + "\r\n\r\n";
}

TEST_F(WriteMessageTest, TextOnly) {
  mail_.body = "Hello";
  EXPECT_EQ(Compose({}), std::string(kHeaders) +
                             "Content-Type: text/plain; charset=\"utf-8\"\r\n"
                             "Content-Transfer-Encoding: quoted-printable\r\n"
                             "\r\n"
                             "Hello\r\n");

  mail_.body = "<p>a=b \xC3\xA9</p>\n";
  mail_.body_is_html = true;
  EXPECT_EQ(Compose({}), std::string(kHeaders) +
                             "Content-Type: text/html; charset=\"utf-8\"\r\n"
                             "Content-Transfer-Encoding: quoted-printable\r\n"
                             "\r\n"
                             "<p>a=3Db =C3=A9</p>\r\n"
                             "\r\n");
  EXPECT_EQ(random_calls_, 0);
}

TEST_F(WriteMessageTest, NoTextAndNoFiles) {
  mail_.to.clear();
  mail_.copy.clear();
  EXPECT_EQ(Compose({}),
            "Date: Tue, 28 Jan 2020 09:05:03 +0100\r\n"
            "Subject: Report \xC3\xA9t\xC3\xA9\r\n"
            "From: sender@example.com\r\n"
            "To: \r\n"
            "MIME-Version: 1.0\r\n"
            "\r\n");
  EXPECT_EQ(random_calls_, 0);
}

TEST_F(WriteMessageTest, TextAndAttachments) {
  mail_.body = "Hello";
  testing::MemoryReader report("/srv/out/report.PDF",
                               "01234567890123456789012345678901234567890123456789abcdefgh");
  testing::MemoryReader readme("/srv/out/README", "");
  EXPECT_EQ(Compose({&report, &readme}),
            std::string(kHeaders) + "Content-Type: multipart/mixed; boundary=\"" + kBoundary +
                "\"\r\n"
                "\r\n--" +
                kBoundary +
                "\r\n"
                "Content-Type: text/plain; charset=\"utf-8\"\r\n"
                "Content-Transfer-Encoding: quoted-printable\r\n"
                "\r\n"
                "Hello" +
                PartHeaders("application/pdf", "\"report.PDF\"") +
                "MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODlhYmNkZWZn\r\n"
                "aA==" +
                PartHeaders("application/octet-stream", "\"README\"") + "\r\n--" + kBoundary +
                "--\r\n");
  EXPECT_EQ(random_calls_, 1);
}

TEST_F(WriteMessageTest, AttachmentsWithoutText) {
  testing::MemoryReader page("index.html", "<p>Hi</p>\n");
  EXPECT_EQ(Compose({&page}), std::string(kHeaders) + "Content-Type: multipart/mixed; boundary=\"" +
                                  kBoundary + "\"\r\n" +
                                  PartHeaders("text/html; charset=utf-8", "\"index.html\"") +
                                  "PHA+SGk8L3A+Cg==\r\n--" + kBoundary + "--\r\n");
}

TEST_F(WriteMessageTest, FileNameAndMediaTypeOfEachAttachment) {
  struct Case {
    const char* path;
    const char* media_type;
    const char* filename;
  } cases[] = {
      {"/a/b/archive.tar.gz", "application/octet-stream", R"("archive.tar.gz")"},
      {"/home/u/.profile", "application/octet-stream", R"(".profile")"},
      {"/a/photo.png//", "image/png", R"("photo.png")"},
      {"name.", "application/octet-stream", R"("name.")"},
      {"/a/say \"hi\".txt", "application/octet-stream", R"("say \"hi\".txt")"},
      {"/a/back\\slash.PdF", "application/pdf", R"("back\\slash.PdF")"},
      {"/a/tab\there.pdf", "application/pdf", R"("tab\there.pdf")"},
      {"/a/caf\xE9.xml", "text/xml; charset=utf-8", R"("caf\xe9.xml")"},
      {"/a/caf\xC3\xA9.jpg", "image/jpeg", "\"caf\xC3\xA9.jpg\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testing::MemoryReader file(c.path, "data");
    EXPECT_THAT(Compose({&file}),
                HasSubstr(PartHeaders(c.media_type, c.filename) + "ZGF0YQ==\r\n"));
  }
}

TEST_F(WriteMessageTest, LargeAttachmentStreamsInFewWrites) {
  std::string content(1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + i / 7);
  testing::MemoryReader file("/data/big.bin", content);
  file.ReadsOf(1000);
  testing::StringWriter sink;
  base::NamedReader* files[] = {&file};
  ASSERT_TRUE(writeMessage(sink, mail_.View(), files, nullptr, Sources()).ok());

  std::string head = PartHeaders("application/octet-stream", "\"big.bin\"");
  size_t start = sink.data.find(head) + head.size();
  std::string close = std::string("\r\n--") + kBoundary + "--\r\n";
  ASSERT_TRUE(sink.data.ends_with(close));
  std::string encoded = sink.data.substr(start, sink.data.size() - close.size() - start);
  base::Result<std::string> decoded = DecodeBase64(encoded);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(*decoded, content);
  // Chunks of about 100 KiB, not one write per read or per line.
  EXPECT_LT(sink.writes, 20);
}

TEST_F(WriteMessageTest, ReadFailureEndsTheTextAtOnce) {
  mail_.body = "Hello";
  std::string content(300000, 'q');
  for (size_t fail_at : {size_t{0}, size_t{200000}}) {
    SCOPED_TRACE(fail_at);
    testing::MemoryReader bad("/srv/out/data.bin", content);
    bad.FailAt(fail_at, "input/output error");
    testing::MemoryReader next("/srv/out/next.txt", "more");
    base::Status st;
    std::string text = Compose({&bad, &next}, &st);

    EXPECT_EQ(st.message(),
              "SMTP error (during transmission of attachment \"data.bin\"): input/output error");
    std::string head = PartHeaders("application/octet-stream", "\"data.bin\"");
    size_t start = text.find(head);
    ASSERT_NE(start, std::string::npos);
    base::Result<std::string> sent = DecodeBase64(text.substr(start + head.size()));
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    EXPECT_LE(sent->size(), fail_at);
    EXPECT_EQ(*sent, content.substr(0, sent->size()));
    EXPECT_EQ(next.reads, 0);
  }
}

TEST_F(WriteMessageTest, SinkFailureDuringAttachmentStopsEverything) {
  for (size_t size : {size_t{10}, size_t{300000}}) {
    SCOPED_TRACE(size);
    testing::MemoryReader probe("/x/a b.txt", std::string(size, 'z'));
    std::string whole = Compose({&probe});
    std::string head = PartHeaders("application/octet-stream", "\"a b.txt\"");
    // The sink breaks right after the part headers.
    testing::CappedWriter sink(whole.find(head) + head.size());
    testing::MemoryReader file("/x/a b.txt", std::string(size, 'z'));
    testing::MemoryReader next("/x/next.txt", "more");
    base::NamedReader* files[] = {&file, &next};
    base::Status st = writeMessage(sink, mail_.View(), files, nullptr, Sources());
    EXPECT_EQ(st.message(),
              "SMTP error (during transmission of attachment \"a b.txt\"): connection lost");
    EXPECT_EQ(sink.writes_after_failure, 0);
    EXPECT_EQ(next.reads, 0);
  }
}

TEST_F(WriteMessageTest, BodyWriteFailureIsLoggedAndIgnored) {
  mail_.body = "Hello";
  testing::StringWriter log_sink;
  auto logger = log::NewLogger(&log_sink, log::kInfo);
  testing::FailingWriter sink("broken pipe");
  EXPECT_TRUE(writeMessage(sink, mail_.View(), {}, logger.get(), Sources()).ok());
  EXPECT_THAT(
      log_sink.data,
      HasSubstr("[error] smtp.SendMail: Error closing quotedprintable writer: broken pipe\n"));
  EXPECT_TRUE(writeMessage(sink, mail_.View(), {}, nullptr, Sources()).ok());
}

TEST_F(WriteMessageTest, RandomSourceFailureFailsBeforeWritingAnything) {
  random_failure_ = "no entropy";
  testing::MemoryReader file("a.txt", "data");
  base::Status st;
  EXPECT_EQ(Compose({&file}, &st), "");
  EXPECT_EQ(st.message(), "Could not make the MIME boundary: no entropy");
  EXPECT_EQ(file.reads, 0);
}

TEST(RandomBoundary, SystemSourceDrawsAFreshBoundaryEachTime) {
  MessageSources sources = SystemMessageSources();
  base::Result<std::string> first = randomBoundary(sources);
  base::Result<std::string> second = randomBoundary(sources);
  ASSERT_TRUE(first.ok() && second.ok());
  const std::regex hex60("[0-9a-f]{60}");
  EXPECT_TRUE(std::regex_match(*first, hex60)) << *first;
  EXPECT_TRUE(std::regex_match(*second, hex60)) << *second;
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
  EXPECT_NE(m1[1].str(), m2[1].str());
}

}  // namespace
}  // namespace larkpost::mime
