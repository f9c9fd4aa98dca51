// Messages signed, encrypted, or both, read back by two other
// implementations (OpenSSL's command line and GnuPG's gpgsm) and parsed by
// Python's email package into the original attachments; their size exactly
// what was declared and planned; ECDSA's varying signature length; a
// failing attachment.
#include "smime/protected_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "mime/base64_lines.h"
#include "mime/media_types.h"
#include "smime/protection.h"
#include "testing/memory_reader.h"
#include "testing/run_binary.h"
#include "testing/smime_certs.h"
#include "testing/temp_dir.h"
#include "testing/writers.h"

namespace larkpost::smime {
namespace {

using testing::SmimeCerts;
using testing::SmimeId;

// Builds Settings as the job would: each recipient's certificate file goes to encrypt_to, and the
// signer's chain file and key file are named. recipients and sender stay empty, so
// LoadProtection's check that every envelope address has a certificate passes with nothing to
// check. On failure it records a non-fatal failure and returns nullptr, so each caller must
// ASSERT_NE before using the result.
std::shared_ptr<const Protection> load(std::vector<SmimeId> recipients,
                                       std::optional<SmimeId> signer,
                                       Cipher cipher = Cipher::kAes256Cbc) {
  const SmimeCerts& certs = SmimeCerts::Get();
  Settings s;
  for (SmimeId id : recipients) s.encrypt_to.push_back(certs.cert_file(id));
  if (signer) {
    s.sign_certificate = certs.chain_file(*signer);
    s.sign_key_file = certs.key_file(*signer);
    // readKey parses the key from sign_key_pem, the content; sign_key_file only names the file in
    // error messages, so both must be set.
    s.sign_key_pem = testing::ReadFile(s.sign_key_file);
  }
  s.cipher = cipher;
  auto loaded = LoadProtection(s, base::SystemClock(), nullptr);
  EXPECT_TRUE(loaded.ok()) << loaded.error().message();
  return loaded.ok() ? *loaded : nullptr;
}

// The body has LF line ends; the read-back test expects CR LF, because composition turns the body
// into a canonical entity.
const std::string kBody = "Guten Tag,\nthe exports are attached.\n";
const std::vector<std::string> kTo = {"Alice <alice@example.org>"};
const std::vector<std::string> kCopy = {"bob@example.org"};

mime::MessageContent content() {
  return {.from = "Export Robot <robot@example.org>",
          .to = kTo,
          .copy = kCopy,
          .subject = "Nightly export",
          .body = kBody,
          .body_is_html = false,
          .message_id_left = ""};
}

struct Attachment {
  std::string name;
  std::string type;
  std::string data;
};

// Three cases: a UTF-8 CSV with CR LF line ends, 100000 bytes of computed binary, and an empty
// file. The bytes are computed, so every call returns equal data. The read-back test relies on
// this when it calls this function again to get the expected files.
std::vector<Attachment> attachments() {
  std::string binary;
  for (int i = 0; i < 100000; ++i) binary += static_cast<char>((i * 131) ^ (i >> 7));
  return {{"export_a.csv", "text/csv", "id;name\r\n1;\xc3\xa9t\xc3\xa9\r\n"},
          {"export_b.bin", "application/octet-stream", binary},
          {"export_c", "application/octet-stream", ""}};
}

struct Written {
  std::string text;
  // Taken from message->size() after ProtectMessage.
  uint64_t size = 0;     // declared
  // Worked out from sizes and names alone, without reading any file.
  uint64_t planned = 0;  // measured as the plan measures before preparing
};

// Returns the message text together with its declared and planned sizes. The MemoryReaders in
// `files` own the data, and `readers` only points into them, so `files` must live until WriteTo
// has read every attachment.
Written writeMessage(std::shared_ptr<const Protection> protection) {
  const mime::MessageSources sources = mime::SystemMessageSources();
  std::vector<std::unique_ptr<testing::MemoryReader>> files;
  std::vector<base::NamedReader*> readers;
  // The unprotected message's size: the frame plus each attachment part. Each part's size depends
  // only on its name, its length and the media types.
  uint64_t composed = mime::FrameSize(content(), true, sources);
  for (const Attachment& a : attachments()) {
    files.push_back(std::make_unique<testing::MemoryReader>("/outbox/" + a.name, a.data));
    readers.push_back(files.back().get());
    composed += mime::AttachmentSize(a.name, a.data.size(), sources.media_types());
  }
  auto prepared = mime::PrepareMessage(content(), readers, sources);
  EXPECT_TRUE(prepared.ok());
  Written out;
  out.planned = ProtectedSize(*protection, mime::HeaderFieldsSize(content(), sources), composed);
  auto message = ProtectMessage(protection, std::move(prepared).value(), sources);
  EXPECT_TRUE(message.ok()) << message.error().message();
  // On failure it returns empty text and zero sizes, so the caller's size checks report the
  // failure as well.
  if (!message.ok()) return out;
  out.size = message->size();
  testing::StringWriter sink;
  base::Status st = message->WriteTo(sink, nullptr);
  EXPECT_TRUE(st.ok()) << st.message();
  out.text = sink.data;
  return out;
}

// read_smime.py's verdict on `message` with `tool`.
nlohmann::json readBack(const std::string& message, const std::string& tool, SmimeId as,
                        const std::string& gnupghome) {
  // The TempDir keeps message.eml only as long as this call runs, so the script must finish before
  // the function returns. With allow_exceptions false, output that is not JSON parses to a
  // discarded value instead of throwing. The caller's is_object check then fails cleanly.
  testing::TempDir dir;
  const std::string path = dir.Join("message.eml");
  testing::WriteFile(path, message);
  const SmimeCerts& certs = SmimeCerts::Get();
  testing::BinaryRun run = testing::RunProgram(
      "/usr/bin/python3", {testing::ReadSmimeScript(), "--tool", tool, "--ca", certs.ca_file(),
                           "--recip", certs.cert_file(as), "--key", certs.key_file(as),
                           "--gnupghome", gnupghome, path});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false);
}

// Two lowercase hex digits per byte, high nibble first: the byte 0x4a becomes "4a", and empty data
// gives "". This matches the form of the script's "payload".
std::string hexOf(const std::string& data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Every case checks two things: that the written text is exactly as long as declared and planned,
// and that each listed reader recovers the body and every attachment byte for byte.
TEST(ProtectedMessage, IsReadBackByOpenSslAndGpgsmIntoTheOriginalFiles) {
  testing::GpgsmHome gnupg;
  struct Reader {
    const char* tool;
    SmimeId as;  // the recipient who decrypts
  };
  struct Case {
    const char* name;
    std::vector<SmimeId> recipients;
    std::optional<SmimeId> signer;
    Cipher cipher;
    std::vector<Reader> readers;
    const char* signer_subject = "";
    // Only checked when the case encrypts. The GCM case expects "authEnveloped-data", as
    // Cipher::kAes256Gcm uses AuthEnvelopedData.
    const char* smime_type = "enveloped-data";
  };
  // gpgsm reads RSA recipients only: Debian 12's (2.2.40) has no ECDH key
  // derivation for CMS, nor can it read OpenSSL's AES-GCM parameters.
  const Case cases[] = {
      {"encrypted to RSA and EC, each decrypting alone",
       {SmimeId::kAliceRsa, SmimeId::kBobEc},
       std::nullopt,
       Cipher::kAes256Cbc,
       {{"openssl", SmimeId::kAliceRsa}, {"openssl", SmimeId::kBobEc}, {"gpgsm", SmimeId::kAliceRsa}}},
      {"signed with RSA",
       {},
       SmimeId::kRobotRsa,
       Cipher::kAes256Cbc,
       {{"openssl", SmimeId::kAliceRsa}, {"gpgsm", SmimeId::kAliceRsa}},
       "Export Robot"},
      {"signed with ECDSA, then encrypted",
       {SmimeId::kAliceRsa, SmimeId::kBobEc},
       SmimeId::kRobotEc,
       Cipher::kAes256Cbc,
       {{"openssl", SmimeId::kBobEc}, {"gpgsm", SmimeId::kAliceRsa}},
       "Export Robot EC"},
      {"signed, then encrypted with AES-GCM",
       {SmimeId::kAliceRsa, SmimeId::kBobEc},
       SmimeId::kRobotRsa,
       Cipher::kAes256Gcm,
       {{"openssl", SmimeId::kBobEc}},
       "Export Robot",
       "authEnveloped-data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const Protection> protection = load(c.recipients, c.signer, c.cipher);
    ASSERT_NE(protection, nullptr);
    const Written message = writeMessage(protection);
    EXPECT_EQ(message.text.size(), message.size);
    // The planned size must equal the declared one: the size a message will have is known before
    // its attachments are read.
    EXPECT_EQ(message.planned, message.size);
    for (const Reader& r : c.readers) {
      SCOPED_TRACE(std::string(r.tool));
      const nlohmann::json got = readBack(message.text, r.tool, r.as, gnupg.path());
      ASSERT_TRUE(got.is_object());
      ASSERT_TRUE(got["error"].is_null()) << got["error"];
      EXPECT_EQ(got["defects"], nlohmann::json::array());
      EXPECT_EQ(got["encrypted"], !c.recipients.empty());
      if (!c.recipients.empty()) {
        EXPECT_EQ(got["smime_type"], c.smime_type);
      }
      EXPECT_EQ(got["signed"], c.signer.has_value());
      if (c.signer) {
        EXPECT_TRUE(got["verified"]);
        // HasSubstr only needs the configured subject to appear inside the signer text the tool
        // reports.
        EXPECT_THAT(got["signer"].get<std::string>(), ::testing::HasSubstr(c.signer_subject));
      }
      // What stays outside: the fields that describe the message.
      EXPECT_EQ(got["headers"]["Subject"], "Nightly export");
      EXPECT_EQ(got["headers"]["To"], "Alice <alice@example.org>");
      const nlohmann::json& inner = got["inner"];
      EXPECT_EQ(inner["content_type"], "multipart/mixed");
      EXPECT_EQ(inner["defects"], nlohmann::json::array());
      EXPECT_EQ(inner["body"], "Guten Tag,\r\nthe exports are attached.\r\n");
      const std::vector<Attachment> want = attachments();
      // Order is kept, the empty attachment included, so index i compares like with like.
      ASSERT_EQ(inner["attachments"].size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(inner["attachments"][i]["filename"], want[i].name);
        EXPECT_EQ(inner["attachments"][i]["content_type"], want[i].type);
        EXPECT_EQ(inner["attachments"][i]["payload"], hexOf(want[i].data)) << want[i].name;
      }
    }
  }
}

// ECDSA signatures vary in length; the declared size never does: each
// message is exactly as long, the difference in blanks on the epilogue's
// line, and OpenSSL verifies each.
TEST(ProtectedMessage, TakesTheDeclaredSizeWhateverTheSignatureLength) {
  // Signed only, with the EC signer. Each of the 16 messages must come out exactly the declared
  // length, whatever its signature's length.
  std::shared_ptr<const Protection> protection = load({}, SmimeId::kRobotEc);
  ASSERT_NE(protection, nullptr);
  size_t padded = 0;
  for (int i = 0; i < 16; ++i) {
    const Written message = writeMessage(protection);
    ASSERT_EQ(message.text.size(), message.size);
    // The epilogue holds only blanks and CR LF, so the last "--\r\n" ends the close delimiter.
    const size_t close = message.text.rfind("--\r\n");
    ASSERT_NE(close, std::string::npos);
    const std::string epilogue = message.text.substr(close + 4);
    ASSERT_TRUE(epilogue.ends_with("\r\n"));
    // Examples: "   \r\n" (size 5) has its first non-blank at 3, which is 5 - 2. "\r\n" gives 0 =
    // 0. Either way, only blanks come before the final CR LF.
    EXPECT_EQ(epilogue.find_first_not_of(' '), epilogue.size() - 2) << "only blanks before CR LF";
    // The padding is the base64 lines reserved for the largest signature minus those used. Here at
    // least one message must need it.
    if (epilogue.size() > 2) ++padded;
  }
  // SmimeCerts makes this signer so that most signatures are short enough.
  EXPECT_GT(padded, 0u);
  // A padded one reads back (gpgsm is given the signed part and the
  // signature alone, so only OpenSSL reads the epilogue).
  for (int i = 0; i < 8; ++i) {
    const Written message = writeMessage(protection);
    // A message ending "--\r\n\r\n" has no blanks, so it is skipped. The first padded message
    // among at most eight tries is read back, and the loop stops there.
    if (message.text.ends_with("--\r\n\r\n")) continue;
    const nlohmann::json got = readBack(message.text, "openssl", SmimeId::kAliceRsa, "");
    EXPECT_TRUE(got["verified"]) << got.dump();
    break;
  }
}

// PrepareMessage and ProtectMessage both succeed, since they do not read the file. The read fails
// at byte 200000 of 300000 only while WriteTo streams it.
TEST(ProtectedMessage, AnAttachmentThatFailsEndsTheMessage) {
  std::shared_ptr<const Protection> protection = load({SmimeId::kAliceRsa}, SmimeId::kRobotRsa);
  ASSERT_NE(protection, nullptr);
  const mime::MessageSources sources = mime::SystemMessageSources();
  testing::MemoryReader file("/outbox/export.csv", std::string(300000, 'x'));
  file.FailAt(200000, "Input/output error");
  base::NamedReader* readers[] = {&file};
  auto prepared = mime::PrepareMessage(content(), readers, sources);
  ASSERT_TRUE(prepared.ok());
  auto message = ProtectMessage(protection, std::move(prepared).value(), sources);
  ASSERT_TRUE(message.ok());
  testing::StringWriter sink;
  base::Status st = message->WriteTo(sink, nullptr);
  // The error names the attachment by its base name alone, without "/outbox/".
  EXPECT_EQ(st.message(),
            "SMTP error (during transmission of attachment \"export.csv\"): Input/output error");
  // Writing stops at the failure, so less is written than was declared.
  EXPECT_LT(sink.data.size(), message->size());
}

}  // namespace
}  // namespace larkpost::smime
