/*
 * Generates the S/MIME test certificates once per process: an EC P-256 root, an intermediate
 * signed by it, and ten identities. The robot signers are issued by the intermediate and the rest
 * by the root. Each identity is written into a TempDir as three files named after it: its
 * certificate, the certificate followed by the intermediate, and its unencrypted key. paddedSigner
 * reissues the EC robot until its largest signature has the wanted length. GpgsmHome runs
 * read_smime.py with ca.pem and Alice's certificate and key to build a gpgsm home, and runs it
 * again to stop that home.
 */
#include "testing/smime_certs.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "smime/openssl_handles.h"
#include "smime/signing_writer.h"
#include "testing/run_binary.h"

namespace larkpost::testing {
namespace {

using smime::EvpPkeyPtr;
using smime::X509Ptr;

// 86400 seconds; Spec's from and until are offsets from now in seconds.
constexpr long kDay = 24 * 3600;

// Generation cannot fail on a sound machine; when it does, no S/MIME test
// can run, so stop with the library's reason.
[[noreturn]] void die(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ADD_FAILURE() << "S/MIME test certificates: " << what << ": " << buf;
  std::abort();
}

struct Issued {
  X509Ptr cert;
  EvpPkeyPtr key;
};

// The made table fills these fields positionally in declaration order, so reordering them changes
// every entry. By default a certificate is valid from a day ago for 365 days, with extended usage
// emailProtection.
struct Spec {
  const char* common_name;
  const char* email = nullptr;      // for subjectAltName
  const char* subject_email = nullptr;  // the subject's emailAddress
  const char* key_usage = nullptr;  // null: a CA's
  const char* ext_key_usage = "emailProtection";
  long from = -kDay;
  long until = 365 * kDay;
};

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) die("extension");
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) die("add extension");
}

// With a null `issuer` the certificate is self-signed with `key`; otherwise it is signed with the
// issuer's key. A null key_usage makes a CA certificate. Otherwise it is an end-entity
// certificate, with an email subjectAltName only when spec.email is set.
Issued issue(const Spec& spec, EVP_PKEY* key, const Issued* issuer, long serial) {
  Issued out;
  // out.key takes a second reference because the caller's handle still owns the first; without it
  // the same key would be freed twice.
  if (EVP_PKEY_up_ref(key) != 1) die("key reference");
  out.key.reset(key);
  out.cert.reset(X509_new());
  if (!out.cert) die("new certificate");
  X509* x = out.cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), spec.from);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.until);
  X509_NAME* name = X509_get_subject_name(x);
  auto add = [name](const char* field, const char* value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  };
  add("O", "larkpost tests");
  add("CN", spec.common_name);
  if (spec.subject_email != nullptr) add("emailAddress", spec.subject_email);
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : key;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer_cert, x, nullptr, nullptr, 0);
  addExtension(x, &ctx, NID_subject_key_identifier, "hash");
  if (spec.key_usage == nullptr) {
    addExtension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(x, &ctx, NID_key_usage, spec.key_usage);
    addExtension(x, &ctx, NID_ext_key_usage, spec.ext_key_usage);
    if (spec.email != nullptr) {
      addExtension(x, &ctx, NID_subject_alt_name, (std::string("email:") + spec.email).c_str());
    }
  }
  // The identifier is taken as keyid from the issuer certificate set in the context; self-signed
  // certificates go without it.
  if (issuer != nullptr) addExtension(x, &ctx, NID_authority_key_identifier, "keyid");
  if (X509_sign(x, signing_key, EVP_sha256()) == 0) die("sign");
  return out;
}

// After a failed write the remaining certificates are skipped, but the file is still closed before
// the tests stop.
void writeCerts(const std::string& path, std::initializer_list<X509*> certs) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) die("open PEM file");
  bool ok = true;
  for (X509* cert : certs) ok = ok && PEM_write_X509(f, cert) == 1;
  if (std::fclose(f) != 0 || !ok) die("write PEM file");
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) die("open key file");
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (std::fclose(f) != 0 || !ok || ::chmod(path.c_str(), 0600) != 0) die("write key file");
}

// An EC signer whose largest signature, with the intermediate as its chain,
// is one byte past a multiple of three: a signature a byte or two shorter
// then takes four base64 characters less, which the epilogue makes up for.
// The common name is lengthened until it is so.
Issued paddedSigner(const Spec& spec, EVP_PKEY* key, const Issued& intermediate, long serial) {
  // Each try reissues with the same serial and one more 'x' in the common name, which changes what
  // MaxSignatureSize measures. Base64 turns n bytes into 4*ceil(n/3) characters: 301 bytes take
  // 404, while 300 or 299 take 400. So a largest size with n % 3 == 1 is the one kept.
  std::string name = spec.common_name;
  for (;; name += 'x') {
    Spec lengthened = spec;
    lengthened.common_name = name.c_str();
    Issued cert = issue(lengthened, key, &intermediate, serial);
    smime::X509StackPtr chain(sk_X509_new_null());
    // The chain stack gets its own reference to the intermediate before the push.
    X509_up_ref(intermediate.cert.get());
    sk_X509_push(chain.get(), intermediate.cert.get());
    base::Result<uint64_t> largest = smime::MaxSignatureSize(cert.cert.get(), key, chain.get());
    if (!largest.ok()) die("measuring a signature");
    if (*largest % 3 == 1) return cert;
  }
}

// The switch covers each SmimeId; "?" is returned only for a value outside the enum.
const char* nameOf(SmimeId id) {
  switch (id) {
    case SmimeId::kAliceRsa: return "alice";
    case SmimeId::kBobEc: return "bob";
    case SmimeId::kCarolSubject: return "carol";
    case SmimeId::kDaveExpired: return "dave";
    case SmimeId::kErinSoon: return "erin";
    case SmimeId::kFrankNoTransport: return "frank";
    case SmimeId::kGraceServerAuth: return "grace";
    case SmimeId::kRobotRsa: return "robot-rsa";
    case SmimeId::kRobotEc: return "robot-ec";
    case SmimeId::kRobotExpired: return "robot-expired";
  }
  return "?";
}

}  // namespace

// The certificates are built on the first call, once even with concurrent callers. They are
// destroyed at exit, when dir_ removes the files.
const SmimeCerts& SmimeCerts::Get() {
  static const SmimeCerts certs;
  return certs;
}

std::string SmimeCerts::cert_file(SmimeId id) const { return dir_.Join(std::string(nameOf(id)) + ".pem"); }
std::string SmimeCerts::chain_file(SmimeId id) const {
  return dir_.Join(std::string(nameOf(id)) + "-chain.pem");
}
std::string SmimeCerts::key_file(SmimeId id) const { return dir_.Join(std::string(nameOf(id)) + ".key"); }

SmimeCerts::SmimeCerts() {
  EvpPkeyPtr ca_key(EVP_EC_gen("P-256"));
  EvpPkeyPtr rsa_alice(EVP_RSA_gen(2048));
  EvpPkeyPtr rsa_robot(EVP_RSA_gen(2048));
  EvpPkeyPtr ec_robot(EVP_EC_gen("P-256"));
  if (!ca_key || !rsa_alice || !rsa_robot || !ec_robot) die("key generation");
  auto ec = []() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) die("key generation");
    return EvpPkeyPtr(key);
  };
  const char* kRsaUsage = "critical,digitalSignature,keyEncipherment";
  const char* kEcUsage = "critical,digitalSignature,keyAgreement";
  const char* kSignUsage = "critical,digitalSignature,nonRepudiation";

  // Serial 1 goes to the root and 2 to the intermediate, which is written only as the second
  // certificate of each chain file.
  Issued ca = issue({.common_name = "larkpost S/MIME test CA"}, ca_key.get(), nullptr, 1);
  EvpPkeyPtr intermediate_key = ec();
  Issued intermediate =
      issue({.common_name = "larkpost S/MIME test signing CA"}, intermediate_key.get(), &ca, 2);
  ca_file_ = dir_.Join("ca.pem");
  writeCerts(ca_file_, {ca.cert.get()});

  struct Made {
    SmimeId id;
    Spec spec;
    EVP_PKEY* key;
    bool signer;
  };
  // Frank reuses Alice's RSA key and kRobotExpired reuses the EC robot's key, so those key files
  // hold the same keys.
  EvpPkeyPtr bob = ec(), carol = ec(), dave = ec(), erin = ec(), grace = ec();
  const Made made[] = {
      {SmimeId::kAliceRsa, {"Alice", "alice@example.org", nullptr, kRsaUsage}, rsa_alice.get(), false},
      {SmimeId::kBobEc, {"Bob", "bob@example.org", nullptr, kEcUsage}, bob.get(), false},
      {SmimeId::kCarolSubject, {"Carol", nullptr, "carol@example.org", kEcUsage}, carol.get(), false},
      {SmimeId::kDaveExpired,
       {"Dave", "dave@example.org", nullptr, kEcUsage, "emailProtection", -30 * kDay, -kDay},
       dave.get(), false},
      {SmimeId::kErinSoon,
       {"Erin", "erin@example.org", nullptr, kEcUsage, "emailProtection", -kDay, 10 * kDay},
       erin.get(), false},
      {SmimeId::kFrankNoTransport,
       {"Frank", "frank@example.org", nullptr, "critical,digitalSignature"}, rsa_alice.get(), false},
      {SmimeId::kGraceServerAuth, {"Grace", "grace@example.org", nullptr, kEcUsage, "serverAuth"},
       grace.get(), false},
      {SmimeId::kRobotRsa, {"Export Robot", "robot@example.org", nullptr, kSignUsage},
       rsa_robot.get(), true},
      {SmimeId::kRobotEc, {"Export Robot EC", "robot@example.org", nullptr, kSignUsage},
       ec_robot.get(), true},
      {SmimeId::kRobotExpired,
       {"Export Robot Old", "robot@example.org", nullptr, kSignUsage, "emailProtection",
        -30 * kDay, -kDay},
       ec_robot.get(), true},
  };
  // Serials run from 10 in table order. kRobotEc takes two: its first certificate (18) is replaced
  // by paddedSigner's (19), so kRobotExpired gets 20.
  long serial = 10;
  for (const Made& m : made) {
    Issued cert = issue(m.spec, m.key, m.signer ? &intermediate : &ca, serial++);
    if (m.id == SmimeId::kRobotEc) cert = paddedSigner(m.spec, m.key, intermediate, serial++);
    writeCerts(cert_file(m.id), {cert.cert.get()});
    writeCerts(chain_file(m.id), {cert.cert.get(), intermediate.cert.get()});
    writeKey(key_file(m.id), m.key);
  }
}

std::string ReadSmimeScript() { return LARKPOST_SOURCE_DIR "/src/testing/read_smime.py"; }

// dir_ is declared before path_, so it is built first and path_ can be taken from it. A non-zero
// exit of the script is reported with its error output but does not stop the test.
GpgsmHome::GpgsmHome() : path_(dir_.Join("gnupg")) {
  const SmimeCerts& certs = SmimeCerts::Get();
  BinaryRun run = RunProgram(
      "/usr/bin/python3",
      {ReadSmimeScript(), "--setup-gnupghome", path_, "--ca", certs.ca_file(), "--identity",
       certs.cert_file(SmimeId::kAliceRsa), certs.key_file(SmimeId::kAliceRsa)});
  EXPECT_EQ(run.exit_status, 0) << run.err;
}

// Stops the home through the script, ignoring the result, before dir_ removes the folder.
GpgsmHome::~GpgsmHome() {
  (void)RunProgram("/usr/bin/python3", {ReadSmimeScript(), "--stop-gnupghome", path_});
}

}  // namespace larkpost::testing
