// Tests of the TLS client settings against a scripted TLS server.

#include "net/tls_config.h"

#include <openssl/obj_mac.h>

#include <gtest/gtest.h>

#include "net/transport.h"
#include "testing/scripted_server.h"
#include "testing/test_certs.h"

namespace larkpost::net {
namespace {

using testing::ConnectionRecord;
using testing::ReadLine;
using testing::ScriptedServer;
using testing::SendLine;
using testing::TestCert;
using testing::TestCerts;

// Builds settings with the default roots from the environment. A failure is reported as a test
// failure carrying OpenSSL's reason and gives nullptr, so callers check the result before using
// it.
std::shared_ptr<TlsClientConfig> newConfig(const std::string& name, bool insecure) {
  auto config = TlsClientConfig::New(name, insecure);
  EXPECT_TRUE(config.ok()) << config.error().message();
  return config.ok() ? *config : nullptr;
}

TEST(TlsClientConfig, FloorIsTls12AndCeilingTheLibrarys) {
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure);
    auto config = newConfig("localhost", insecure);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(config->ctx()), TLS1_2_VERSION);
    // A maximum of 0 means no ceiling was set, so the library's highest version applies.
    EXPECT_EQ(SSL_CTX_get_max_proto_version(config->ctx()), 0);
  }
}

TEST(TlsClientConfig, OffersExactlyTheFourGcmSuitesForTls12InOrder) {
  auto config = newConfig("localhost", false);
  ASSERT_NE(config, nullptr);
  // SSL_get1_supported_ciphers takes a connection object rather than a context, so one is made
  // from the context first.
  auto ssl = config->NewSsl();
  ASSERT_TRUE(ssl.ok()) << ssl.error().message();
  STACK_OF(SSL_CIPHER)* supported = SSL_get1_supported_ciphers(ssl->get());
  ASSERT_NE(supported, nullptr);
  std::vector<uint16_t> tls12_ids;
  std::vector<std::string> tls12_names;
  for (int i = 0; i < sk_SSL_CIPHER_num(supported); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(supported, i);
    // TLS 1.3 suites are set apart from kTls12CipherList, so they are skipped and only the TLS 1.2
    // offer is compared.
    if (std::string(SSL_CIPHER_get_version(c)) == "TLSv1.3") continue;
    tls12_ids.push_back(SSL_CIPHER_get_protocol_id(c));
    tls12_names.push_back(SSL_CIPHER_get_name(c));
  }
  // The stack from a get1 call belongs to the caller and must be freed here.
  sk_SSL_CIPHER_free(supported);
  // Checking both the wire ids and the names pins down which suites are offered and in what order.
  EXPECT_EQ(tls12_ids, (std::vector<uint16_t>{0xC02C, 0xC030, 0xC02B, 0xC02F}));
  EXPECT_EQ(tls12_names, (std::vector<std::string>{
                             "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384",
                             "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"}));
}

TEST(TlsClientConfig, VerifiesThePeerUnlessInsecure) {
  EXPECT_EQ(SSL_CTX_get_verify_mode(newConfig("localhost", false)->ctx()), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_verify_mode(newConfig("localhost", true)->ctx()), SSL_VERIFY_NONE);
}

TEST(TlsClientConfig, RefusesToVerifyAgainstAnEmptyName) {
  auto ssl = newConfig("", false)->NewSsl();
  ASSERT_FALSE(ssl.ok());
  EXPECT_NE(ssl.error().message().find("no server name to verify"), std::string::npos);
  // With verification off, an empty name still gives a connection, which then has no SNI and no
  // name check.
  EXPECT_TRUE(newConfig("", true)->NewSsl().ok());
}

// What a server saw of the client's hello, for each protocol ceiling the
// server allows: the groups in order, the version (the client's ceiling is
// the library's), and for TLS 1.2 the suite picked by the client's order.
TEST(TlsClientConfig, HandshakeOffersTheGroupsInOrderAndPrefersTheFirstSuite) {
  const TestCerts& certs = TestCerts::Get();
  // This comes before newConfig below, which takes its roots when New runs.
  certs.TrustTestCA();
  struct Case {
    const char* name;
    int server_max;
    const char* version;
    const char* cipher;
  } cases[] = {
      {"TLS 1.2 server", TLS1_2_VERSION, "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS 1.3 server", 0, "TLSv1.3", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = certs.NewServerCtx(TestCert::kLocalhost);
    ASSERT_EQ(SSL_CTX_set_max_proto_version(ctx.get(), c.server_max), 1);
    auto server = ScriptedServer::Start({{testing::StartTLS(ctx), SendLine("220 hi")}});
    ASSERT_TRUE(server.ok()) << server.error().message();
    auto config = newConfig("localhost", false);
    // Empty DialLimits put no bound on the connect or the handshake.
    auto transport = DialTLS((*server)->hostport(), *config, {});
    ASSERT_TRUE(transport.ok()) << transport.error().message();
    (*transport)->Close();

    // Index 0 is the one connection this case made.
    const ConnectionRecord& rec = (*server)->Finish()[0];
    ASSERT_TRUE(rec.tls) << rec.error;
    // NID_X9_62_prime256v1 is OpenSSL's identifier for P-256, which comes third in kGroupList.
    EXPECT_EQ(rec.client_groups,
              (std::vector<int>{NID_secp521r1, NID_secp384r1, NID_X9_62_prime256v1}));
    EXPECT_EQ(rec.tls_version, c.version);
    if (c.cipher != nullptr) {
      EXPECT_EQ(rec.cipher, c.cipher);
    }
  }
}

}  // namespace
}  // namespace larkpost::net
