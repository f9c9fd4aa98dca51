// Tests of the DATA phase writer: stuffing, line ends, the end-of-data line.

#include "smtp/data_writer.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/quoted.h"
#include "smtp/wire.h"
#include "testing/fake_transport.h"

namespace larkpost::smtp {
namespace {

using testing::FakeServer;

// The wire bytes for `writes` given in order, then closed against a 250.
std::string Transmit(const std::vector<std::string>& writes) {
  FakeServer server;
  server.Send("250 2.0.0 queued\r\n");
  Wire wire(server.Connect());
  DataWriter writer(wire, std::chrono::seconds(600));
  for (const std::string& w : writes) EXPECT_TRUE(writer.Write(w).ok());
  EXPECT_TRUE(writer.Close().ok());
  return server.written;
}

struct Case {
  const char* name;
  std::vector<std::string> writes;
  std::string wire;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"CR LF lines pass unchanged", {"a\r\nb\r\n"}, "a\r\nb\r\n.\r\n"},
      {"leading dot doubled", {".x\r\n"}, "..x\r\n.\r\n"},
      {"dots after line ends doubled", {"a\r\n.b\r\n..c\r\n"}, "a\r\n..b\r\n...c\r\n.\r\n"},
      {"dot inside a line untouched", {"a.b\r\n"}, "a.b\r\n.\r\n"},
      {"lone dot line", {"a\r\n.\r\nb\r\n"}, "a\r\n..\r\nb\r\n.\r\n"},
      {"bare LF becomes CR LF", {"a\nb\n"}, "a\r\nb\r\n.\r\n"},
      {"bare LF then dot", {"a\n.\n"}, "a\r\n..\r\n.\r\n"},
      {"leading LF", {"\nx\n"}, "\r\nx\r\n.\r\n"},
      {"lone CR stays", {"a\rb\r\n"}, "a\rb\r\n.\r\n"},
      {"lone CR then dot is not a line start", {"a\r.b\r\n"}, "a\r.b\r\n.\r\n"},
      {"CR before CR LF", {"a\r\r\n"}, "a\r\r\n.\r\n"},
      {"CR LF split across writes", {"a\r", "\nb\r\n"}, "a\r\nb\r\n.\r\n"},
      {"line end and dot split", {"a\n", ".b\n"}, "a\r\n..b\r\n.\r\n"},
      {"dot alone in a write", {"a\r\n", ".", "\r\n"}, "a\r\n..\r\n.\r\n"},
      {"empty writes keep state", {"a", "", "\n", "", "."}, "a\r\n..\r\n.\r\n"},
      {"unfinished last line", {"abc"}, "abc\r\n.\r\n"},
      {"ends in lone CR", {"abc\r"}, "abc\r\n.\r\n"},
      {"ends in CR LF", {"abc\r\n"}, "abc\r\n.\r\n"},
      {"ends in bare LF", {"abc\n"}, "abc\r\n.\r\n"},
      {"no data", {}, ".\r\n"},
      {"only a dot", {"."}, "..\r\n.\r\n"},
  };
  return cases;
}

TEST(DataWriter, StuffsDotsAndEndsLines) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Transmit(c.writes), c.wire);
  }
}

TEST(DataWriter, SameBytesWhenFedOneByteAtATime) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> bytes;
    for (const std::string& w : c.writes) {
      for (char ch : w) bytes.emplace_back(1, ch);
    }
    EXPECT_EQ(Transmit(bytes), c.wire);
  }
}

// The rules one byte at a time, as a model of the writer.
std::string Stuffed(const std::string& text) {
  std::string wire;
  bool line_begin = true;
  bool after_cr = false;
  for (char c : text) {
    if (c == '.' && line_begin) wire += '.';
    if (c == '\n' && !after_cr) wire += '\r';
    wire += c;
    line_begin = c == '\n';
    after_cr = c == '\r';
  }
  return wire + (after_cr ? "\n.\r\n" : line_begin ? ".\r\n" : "\r\n.\r\n");
}

// Random texts thick with dots, CRs and LFs, cut at random: the writer looks
// at many bytes at once, so what needs mending may fall anywhere in a block,
// at its edges, or at the cut between two writes.
TEST(DataWriter, AgreesWithAByteByByteModel) {
  std::mt19937 random(5321);
  const std::string alphabet = "ab.\r\n";
  for (int round = 0; round < 400; ++round) {
    std::string text(std::uniform_int_distribution<size_t>(0, 600)(random), 'x');
    // From one special byte in two to one in a hundred and fifty: long clean
    // runs as well as crowded ones.
    const unsigned sparse = 2 + random() % 150;
    for (char& c : text) {
      if (random() % sparse == 0) c = alphabet[random() % alphabet.size()];
    }
    std::vector<std::string> writes;
    for (size_t pos = 0; pos < text.size();) {
      const size_t piece = std::uniform_int_distribution<size_t>(1, 70)(random);
      writes.push_back(text.substr(pos, piece));
      pos += piece;
    }
    ASSERT_EQ(Transmit(writes), Stuffed(text)) << base::quoted(text);
  }
}

TEST(DataWriter, CloseReportsTheServersVerdict) {
  struct Verdict {
    const char* name;
    std::string reply;
    std::string error;  // empty: success
  };
  const Verdict verdicts[] = {
      {"accepted", "250 2.0.0 queued as 42\r\n", ""},
      {"rejected", "554 5.7.1 rejected\r\n", "554 5.7.1 rejected"},
      {"rejected over several lines", "554-5.7.1 spam\r\n554 5.7.1 go away\r\n",
       "554 5.7.1 spam / 5.7.1 go away"},
      {"other success codes are failures", "251 ok\r\n", "251 ok"},
      {"server gone", "", "connection closed by server"},
  };
  for (const Verdict& v : verdicts) {
    SCOPED_TRACE(v.name);
    FakeServer server;
    server.Send(v.reply);
    Wire wire(server.Connect());
    DataWriter writer(wire, std::chrono::seconds(600));
    ASSERT_TRUE(writer.Write("x").ok());
    base::Result<Reply> reply = writer.Close();
    EXPECT_EQ(reply.status().message(), v.error);
    EXPECT_EQ(reply.ok(), v.error.empty());
    if (reply.ok()) {
      // The acceptance comes back whole, for the log.
      EXPECT_EQ(reply->code, 250);
      EXPECT_EQ(reply->text, "2.0.0 queued as 42");
    }
    EXPECT_EQ(server.written, "x\r\n.\r\n");
  }
}

// A 250 is the acceptance only of a message that went out whole: the
// files it carried are let go on it.
TEST(DataWriter, CloseReadsTheVerdictAfterASendFailureButNeverAcceptsOnIt) {
  struct Row {
    const char* name;
    std::string reply;
    std::string error;
  };
  const Row rows[] = {
      {"250 to a cut message", "250 ok\r\n", "broken pipe"},
      {"a refusal tells why", "552 5.3.4 Message too big\r\n", "552 5.3.4 Message too big"},
  };
  for (const Row& c : rows) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.Send(c.reply);
    server.FailWritesAfter(2);
    Wire wire(server.Connect());
    DataWriter writer(wire, std::chrono::seconds(600));
    ASSERT_TRUE(writer.Write("abc").ok());  // still buffered
    EXPECT_EQ(writer.Close().status().message(), c.error);
    EXPECT_EQ(server.written, "ab");
    EXPECT_TRUE(server.ScriptUsedUp());  // the verdict was read
  }
}

// A server that refuses in the middle of the upload and closes leaves its
// reply behind the failed write; Refusal finds it, and only a refusal.
TEST(DataWriter, RefusalReadsTheReplyLeftBehindAFailedWrite) {
  struct Row {
    const char* name;
    std::string reply;     // what the server sent before it stopped reading
    bool write_fails;
    std::string refusal;   // "" when Refusal is OK
  };
  const Row rows[] = {
      {"a refusal", "552 5.3.4 Message size exceeds fixed limit\r\n", true,
       "552 5.3.4 Message size exceeds fixed limit"},
      {"a refusal over several lines", "452-4.3.1 Insufficient\r\n452 4.3.1 system storage\r\n",
       true, "452 4.3.1 Insufficient / 4.3.1 system storage"},
      {"a success reply is no reason", "250 ok\r\n", true, ""},
      {"no reply", "", true, ""},
      {"a garbled reply", "5\r\n", true, ""},
      {"nothing failed: nothing is read", "552 too big\r\n", false, ""},
  };
  for (const Row& c : rows) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.Send(c.reply);
    if (c.write_fails) server.FailWritesAfter(4);
    Wire wire(server.Connect());
    DataWriter writer(wire, std::chrono::seconds(600));
    const std::string block(kOutputBufferSize - 1, 'A');
    EXPECT_EQ(writer.Write(block).ok(), true);  // buffered whole
    EXPECT_EQ(writer.Write(block).ok(), !c.write_fails);
    EXPECT_EQ(writer.SendFailed(), c.write_fails);
    // After the gap nothing more goes out, not even the end of the data.
    EXPECT_EQ(writer.Write("more").ok(), !c.write_fails);
    EXPECT_EQ(writer.End().ok(), !c.write_fails);
    const size_t sent = server.written.size();
    EXPECT_EQ(writer.Refusal(std::chrono::seconds(10)).message(), c.refusal);
    EXPECT_EQ(server.written.size(), sent);
    EXPECT_EQ(server.ScriptUsedUp(), c.write_fails);
  }
}

TEST(DataWriter, RefusesUseAfterClose) {
  FakeServer server;
  server.Send("250 ok\r\n");
  Wire wire(server.Connect());
  DataWriter writer(wire, std::chrono::seconds(600));
  ASSERT_TRUE(writer.Close().ok());
  EXPECT_FALSE(writer.Write("more").ok());
  EXPECT_FALSE(writer.Close().ok());
  EXPECT_EQ(server.written, ".\r\n");
}

TEST(DataWriter, StreamsThroughTheBufferInBoundedWrites) {
  FakeServer server;
  server.Send("250 ok\r\n");
  Wire wire(server.Connect());
  DataWriter writer(wire, std::chrono::seconds(600));
  const std::string line = std::string(76, 'A') + "\r\n";
  size_t total = 0;
  while (total < (4u << 20)) {
    ASSERT_TRUE(writer.Write(line).ok());
    total += line.size();
  }
  // Everything but the last partial buffer is already with the server.
  EXPECT_GE(server.written.size(), total - kOutputBufferSize);
  for (size_t size : server.write_sizes) EXPECT_LE(size, kOutputBufferSize);
  ASSERT_TRUE(writer.Close().ok());
  EXPECT_EQ(server.written.size(), total + 3);
}

// An encoded chunk larger than the buffer is not copied into it: it goes out
// in one write, after what was buffered before it and before what follows.
TEST(DataWriter, ALargeWriteGoesOutWholeInItsPlace) {
  FakeServer server;
  server.Send("250 ok\r\n");
  Wire wire(server.Connect());
  DataWriter writer(wire, std::chrono::seconds(600));
  const std::string chunk = std::string(3 * kOutputBufferSize, 'B') + "\r\n";
  ASSERT_TRUE(writer.Write("head\r\n").ok());
  ASSERT_TRUE(writer.Write(chunk).ok());
  ASSERT_TRUE(writer.Write(".tail").ok());
  ASSERT_TRUE(writer.Close().ok());
  EXPECT_EQ(server.written, "head\r\n" + chunk + "..tail\r\n.\r\n");
  ASSERT_GE(server.write_sizes.size(), 2u);
  EXPECT_EQ(server.write_sizes[1], chunk.size());
}

}  // namespace
}  // namespace larkpost::smtp
