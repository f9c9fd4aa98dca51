// Tests of the trusted roots: where verification finds the issuer, and that
// the bundle file is read only when the folders lack it.

#include "net/trusted_roots.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include "net/tls_config.h"
#include "net/transport.h"
#include "testing/scripted_server.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace larkpost::net {
namespace {

using testing::TestCert;
using testing::TestCerts;

// The certificates in the PEM file `path`.
std::vector<X509Ptr> ReadCertificates(const std::string& path) {
  std::vector<X509Ptr> certs;
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  while (bio) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    certs.push_back(std::move(cert));
  }
  ERR_clear_error();
  return certs;
}

// Connects to a TLS server presenting the localhost certificate (signed by
// the test CA) with `roots`. Returns the handshake's failure, or OK; counts
// the certificates the client's store then holds.
base::Status Handshake(const TrustedRoots& roots, int* certs_in_store) {
  auto server = testing::ScriptedServer::Start(
      {{testing::StartTLS(TestCerts::Get().NewServerCtx(TestCert::kLocalhost)),
        testing::SendLine("220 hi")}});
  EXPECT_TRUE(server.ok()) << server.error().message();
  if (!server.ok()) return server.error();
  auto config = TlsClientConfig::New("localhost", false, roots);
  EXPECT_TRUE(config.ok()) << config.error().message();
  if (!config.ok()) return config.error();
  auto transport = DialTLS((*server)->hostport(), **config, {});
  if (transport.ok()) (*transport)->Close();
  (void)(*server)->Finish();
  *certs_in_store =
      sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store((*config)->ctx())));
  return transport.ok() ? base::Status::OK() : transport.status();
}

TEST(TrustedRoots, TheFoldersAreAskedFirstAndTheBundleOnlyWhenTheyFallShort) {
  const TestCerts& certs = TestCerts::Get();
  testing::TempDir dir;
  // A bundle of three: two certificates that sign nothing here, then the test CA.
  std::string bundle;
  for (const std::string& file : {certs.cert_file(TestCert::kSelfSigned),
                                  certs.cert_file(TestCert::kOtherName), certs.ca_file()}) {
    bundle += testing::ReadFile(file);
  }
  testing::WriteFile(dir.Join("bundle.pem"), bundle);
  testing::WriteFile(dir.Join("unrelated.pem"),
                     testing::ReadFile(certs.cert_file(TestCert::kSelfSigned)));
  // A hashed folder holding the test CA, as update-ca-certificates makes
  // them: the file named by the subject's hash.
  std::vector<X509Ptr> ca = ReadCertificates(certs.ca_file());
  ASSERT_EQ(ca.size(), 1u);
  const std::string hashed = dir.Join("hashed");
  ASSERT_EQ(mkdir(hashed.c_str(), 0700), 0);
  testing::WriteFile(fmt::format("{}/{:08x}.0", hashed, X509_subject_name_hash(ca[0].get())),
                     testing::ReadFile(certs.ca_file()));
  const std::string empty_folder = dir.Join("empty");
  ASSERT_EQ(mkdir(empty_folder.c_str(), 0700), 0);

  struct Case {
    const char* name;
    TrustedRoots roots;
    bool verified;
    int certs_in_store;  // 1: the folder's CA alone; 3: the whole bundle
  } cases[] = {
      {"the folder has the issuer: the bundle stays unread",
       {dir.Join("bundle.pem"), hashed},
       true,
       1},
      {"the folders lack it: the bundle is read whole",
       {dir.Join("bundle.pem"), empty_folder},
       true,
       3},
      {"one folder of several has it",
       {dir.Join("unrelated.pem"), empty_folder + ":" + hashed},
       true,
       1},
      {"a bundle alone", {dir.Join("bundle.pem"), ""}, true, 3},
      {"neither has it", {dir.Join("unrelated.pem"), empty_folder}, false, 1},
      {"nothing exists", {dir.Join("missing.pem"), dir.Join("missing")}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int in_store = -1;
    base::Status st = Handshake(c.roots, &in_store);
    EXPECT_EQ(st.ok(), c.verified) << st.message();
    if (!c.verified) {
      // The bundle's own read failure never stands for the handshake's.
      EXPECT_NE(st.message().find("certificate verify failed"), std::string::npos) << st.message();
    }
    EXPECT_EQ(in_store, c.certs_in_store);
  }
}

}  // namespace
}  // namespace larkpost::net
