// mail.smime as the configuration gives it: the keys decoded, the
// certificates and the key read and checked at load, and what the load warns
// of; no error or log line ever shows the key.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/load_config.h"
#include "log/logger.h"
#include "smime/protection.h"
#include "testing/smime_certs.h"
#include "testing/temp_dir.h"
#include "testing/writers.h"

namespace larkpost::config {
namespace {

using ::testing::HasSubstr;
using testing::SmimeCerts;
using testing::SmimeId;

struct Loaded {
  base::Status status;
  appConfig config;
  std::vector<std::string> log;  // the lines without their time stamps
  std::string raw_log;
};

// Loads a configuration whose mail section holds `mail_keys` (after "from").
Loaded Load(const testing::TempDir& dir, const std::string& mail_keys) {
  const std::string path = dir.Join("config.json");
  testing::WriteFile(path, fmt::format(R"({{"mail": {{"from": "robot@example.org"{}}}}})", mail_keys));
  testing::StringWriter out;
  std::unique_ptr<log::Logger> logger = log::NewLogger(&out, log::kDebug);
  Loaded loaded;
  loaded.status = LoadConfig(path, &loaded.config, logger.get());
  loaded.raw_log = out.data;
  for (size_t start = 0, end; (end = out.data.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = out.data.substr(start, end - start);
    loaded.log.push_back(line.substr(line.find("][") + 1));
  }
  return loaded;
}

std::string cert(SmimeId id) { return SmimeCerts::Get().cert_file(id); }
std::string chain(SmimeId id) { return SmimeCerts::Get().chain_file(id); }
std::string key(SmimeId id) { return SmimeCerts::Get().key_file(id); }

// The key file's PEM body: what must never show.
std::string keyBody(const std::string& path) {
  const std::string pem = testing::ReadFile(path);
  return pem.substr(pem.find('\n') + 1, 40);
}

TEST(SmimeSettings, WhatCannotBeProtectedFailsTheLoadNamingKeyAndAddress) {
  testing::TempDir dir;
  const std::string encrypted_key = dir.Join("encrypted.key");
  testing::WriteFile(encrypted_key,
                     "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHDBOBgkqhkiG9w0BBQ0wQTAp\n"
                     "-----END ENCRYPTED PRIVATE KEY-----\n");
  ::chmod(encrypted_key.c_str(), 0600);
  const std::string no_pem = dir.Join("notes.txt");
  testing::WriteFile(no_pem, "not a certificate\n");
  struct Case {
    const char* name;
    std::string mail_keys;
    std::string want;  // the whole error, or its start when `prefix`
    bool prefix = false;
  };
  const std::string alice_bob = fmt::format(R"("{}", "{}")", cert(SmimeId::kAliceRsa), cert(SmimeId::kBobEc));
  const Case cases[] = {
      {"a recipient without a certificate",
       fmt::format(R"(, "to": ["alice@example.org", "Bob <bob@example.org>", "Zed <zed@example.org>"],
                      "smime": {{"encrypt_to": [{}]}})",
                   alice_bob),
       "Could not load S/MIME settings: mail.smime.encrypt_to: no certificate names the recipient "
       "\"zed@example.org\" (mail.to[2]); add their certificate to mail.smime.encrypt_to, or take "
       "the address out"},
      {"a blind copy without a certificate",
       fmt::format(R"(, "to": ["alice@example.org"], "blind_copy": ["archive@example.org"],
                      "smime": {{"encrypt_to": [{}]}})",
                   alice_bob),
       "Could not load S/MIME settings: mail.smime.encrypt_to: no certificate names the recipient "
       "\"archive@example.org\" (mail.blind_copy[0]); add their certificate to "
       "mail.smime.encrypt_to, or take the address out"},
      {"an expired certificate",
       fmt::format(R"(, "to": ["dave@example.org"], "smime": {{"encrypt_to": ["{}"]}})",
                   cert(SmimeId::kDaveExpired)),
       fmt::format("Could not load S/MIME settings: mail.smime.encrypt_to[0] \"{}\": certificate "
                   "\"CN=Dave,O=larkpost tests\" expired on ",
                   cert(SmimeId::kDaveExpired)),
       true},
      {"RSA without keyEncipherment",
       fmt::format(R"(, "to": ["frank@example.org"], "smime": {{"encrypt_to": ["{}"]}})",
                   cert(SmimeId::kFrankNoTransport)),
       fmt::format("Could not load S/MIME settings: mail.smime.encrypt_to[0] \"{}\": certificate "
                   "\"CN=Frank,O=larkpost tests\" has a key usage without keyEncipherment, which "
                   "RSA key transport needs",
                   cert(SmimeId::kFrankNoTransport))},
      {"an extended key usage for servers",
       fmt::format(R"(, "to": ["grace@example.org"], "smime": {{"encrypt_to": ["{}"]}})",
                   cert(SmimeId::kGraceServerAuth)),
       fmt::format("Could not load S/MIME settings: mail.smime.encrypt_to[0] \"{}\": certificate "
                   "\"CN=Grace,O=larkpost tests\" has an extended key usage without "
                   "emailProtection",
                   cert(SmimeId::kGraceServerAuth))},
      {"a file of CA certificates",
       fmt::format(R"(, "smime": {{"encrypt_to": ["{}"]}})", SmimeCerts::Get().ca_file()),
       fmt::format("Could not load S/MIME settings: mail.smime.encrypt_to[0] \"{}\": the file "
                   "holds CA certificates only, no recipient's",
                   SmimeCerts::Get().ca_file())},
      {"a file without certificates",
       fmt::format(R"(, "smime": {{"encrypt_to": ["{}"]}})", no_pem),
       fmt::format("Could not load S/MIME settings: mail.smime.encrypt_to[0] \"{}\": the file "
                   "holds no PEM certificate",
                   no_pem)},
      {"a key that does not match",
       fmt::format(R"(, "smime": {{"sign_certificate": "{}", "sign_key_file": "{}"}})",
                   chain(SmimeId::kRobotRsa), key(SmimeId::kAliceRsa)),
       fmt::format("Could not load S/MIME settings: mail.smime.sign_key_file \"{}\": the key does "
                   "not match the certificate of mail.smime.sign_certificate \"{}\"",
                   key(SmimeId::kAliceRsa), chain(SmimeId::kRobotRsa))},
      {"an expired signing certificate",
       fmt::format(R"(, "smime": {{"sign_certificate": "{}", "sign_key_file": "{}"}})",
                   chain(SmimeId::kRobotExpired), key(SmimeId::kRobotExpired)),
       fmt::format("Could not load S/MIME settings: mail.smime.sign_certificate \"{}\": "
                   "certificate \"CN=Export Robot Old,O=larkpost tests\" expired on ",
                   chain(SmimeId::kRobotExpired)),
       true},
      {"an encrypted key",
       fmt::format(R"(, "smime": {{"sign_certificate": "{}", "sign_key_file": "{}"}})",
                   chain(SmimeId::kRobotRsa), encrypted_key),
       fmt::format("Could not load S/MIME settings: mail.smime.sign_key_file \"{}\": the key is "
                   "encrypted; it must be stored unencrypted, in a file only its user can read",
                   encrypted_key)},
      {"a missing key file",
       fmt::format(R"(, "smime": {{"sign_certificate": "{}", "sign_key_file": "{}"}})",
                   chain(SmimeId::kRobotRsa), dir.Join("none.key")),
       fmt::format("Could not read mail.smime.sign_key_file \"{}\": No such file or directory",
                   dir.Join("none.key"))},
      {"an unknown cipher", R"(, "smime": {"encrypt_to": ["/c.pem"], "cipher": "des-ede3"})",
       "Could not decode configuration: mail.smime.cipher: found a string that names no "
       "supported cipher; expected aes-256-cbc or aes-256-gcm"},
      {"an empty section", R"(, "smime": {})",
       "Could not decode configuration: mail.smime is set but names neither encrypt_to nor "
       "sign_certificate"},
      {"an empty list alone", R"(, "smime": {"encrypt_to": []})",
       "Could not decode configuration: mail.smime is set but names neither encrypt_to nor "
       "sign_certificate"},
      {"a certificate without a key", R"(, "smime": {"sign_certificate": "/c.pem"})",
       "Could not decode configuration: mail.smime.sign_certificate is set without "
       "sign_key_file"},
      {"a NUL in a path", R"(, "smime": {"encrypt_to": ["/c\u0000.pem"]})",
       "Could not decode configuration: mail.smime.encrypt_to[0] contains a NUL byte"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Loaded loaded = Load(dir, k.mail_keys);
    ASSERT_FALSE(loaded.status.ok());
    if (k.prefix) {
      EXPECT_THAT(loaded.status.message(), ::testing::StartsWith(k.want));
    } else {
      EXPECT_EQ(loaded.status.message(), k.want);
    }
    EXPECT_EQ(loaded.config.Mail.SMIME, nullptr);
    for (SmimeId id : {SmimeId::kAliceRsa, SmimeId::kRobotRsa, SmimeId::kRobotExpired}) {
      EXPECT_THAT(loaded.status.message() + loaded.raw_log, ::testing::Not(HasSubstr(keyBody(key(id)))));
    }
  }
}

// Recipients are found by an address in subjectAltName or the subject, in
// any case; what will soon fail is a warning, the key never shows.
TEST(SmimeSettings, LoadsWhatItChecksAndWarnsOfWhatWillFail) {
  testing::TempDir dir;
  // Readable by others: the load warns, as for the password file.
  const std::string shared_key = dir.Join("robot.key");
  testing::WriteFile(shared_key, testing::ReadFile(key(SmimeId::kRobotRsa)));
  ASSERT_EQ(::chmod(shared_key.c_str(), 0644), 0);
  // As openssl pkcs7 -print_certs gives it from a signed mail: with the CA.
  const std::string bob_and_ca = dir.Join("bob-and-ca.pem");
  testing::WriteFile(bob_and_ca, testing::ReadFile(cert(SmimeId::kBobEc)) +
                                     testing::ReadFile(SmimeCerts::Get().ca_file()));
  const std::string keys = fmt::format(
      R"(, "to": ["Carol <CAROL@Example.org>"], "copy": ["erin@example.org"],
         "blind_copy": ["alice@example.org", "bob@example.org"],
         "smime": {{"encrypt_to": ["{}", "{}", "{}", "{}"], "cipher": "AES-256-GCM",
                    "sign_certificate": "{}", "sign_key_file": "{}"}})",
      cert(SmimeId::kCarolSubject), cert(SmimeId::kErinSoon), cert(SmimeId::kAliceRsa),
      bob_and_ca, chain(SmimeId::kRobotRsa), shared_key);
  Loaded loaded = Load(dir, keys);
  ASSERT_TRUE(loaded.status.ok()) << loaded.status.message();
  const auto& smime = loaded.config.Mail.SMIME;
  ASSERT_NE(smime, nullptr);
  EXPECT_EQ(smime->recipient_count(), 4u);
  EXPECT_EQ(smime->cipher(), smime::Cipher::kAes256Gcm);
  EXPECT_EQ(smime->signer_subject(), "CN=Export Robot,O=larkpost tests");
  EXPECT_EQ(smime::DescribeProtection(*smime),
            "encrypted to 4 certificates (aes-256-gcm) and signed as \"CN=Export Robot,O=larkpost "
            "tests\"");
  ASSERT_EQ(loaded.log.size(), 3u) << loaded.raw_log;
  EXPECT_EQ(loaded.log[2],
            fmt::format("[debug] smime.LoadProtection: Passing over the CA certificate "
                        "\"CN=larkpost S/MIME test CA,O=larkpost tests\" of "
                        "mail.smime.encrypt_to[3] \"{}\"",
                        bob_and_ca));
  // The key file is read first.
  EXPECT_EQ(loaded.log[0],
            fmt::format("[warning] S/MIME key file \"{}\" holds the S/MIME signing key and is "
                        "readable by other users (mode 0644); restrict it with chmod 600",
                        shared_key));
  EXPECT_THAT(loaded.log[1],
              ::testing::StartsWith(fmt::format(
                  "[warning] S/MIME recipient certificate \"CN=Erin,O=larkpost tests\" "
                  "(mail.smime.encrypt_to[1] \"{}\") expires in ",
                  cert(SmimeId::kErinSoon))));
  EXPECT_THAT(loaded.raw_log, ::testing::Not(HasSubstr(keyBody(shared_key))));
}

TEST(SmimeSettings, WarnsWhenTheSigningCertificateDoesNotNameTheSender) {
  testing::TempDir dir;
  Loaded loaded = Load(dir, fmt::format(R"(, "smime": {{"sign_certificate": "{}", "sign_key_file": "{}"}})",
                                        chain(SmimeId::kAliceRsa), key(SmimeId::kAliceRsa)));
  ASSERT_TRUE(loaded.status.ok()) << loaded.status.message();
  EXPECT_FALSE(loaded.config.Mail.SMIME->encrypts());
  ASSERT_EQ(loaded.log.size(), 1u) << loaded.raw_log;
  EXPECT_EQ(loaded.log[0],
            "[warning] The S/MIME signing certificate \"CN=Alice,O=larkpost tests\" does not name "
            "the sender \"robot@example.org\"; mail readers will show the signature as someone "
            "else's");
}

}  // namespace
}  // namespace larkpost::config
