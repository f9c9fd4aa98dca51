// SmimeCerts: S/MIME certificates and keys made at test time, and a GnuPG
// home for reading messages back with gpgsm.
#pragma once

#include <string>

#include "testing/temp_dir.h"

namespace larkpost::testing {

/// The identities on offer. A small CA (EC P-256) issues an intermediate CA,
/// which issues the signers; the CA issues the recipients directly. Unless
/// said otherwise a certificate is valid from a day ago for a year, names its
/// address in subjectAltName, and has the usages S/MIME needs (RSA:
/// digitalSignature and keyEncipherment; EC: digitalSignature and
/// keyAgreement; extended usage emailProtection).
enum class SmimeId {
  kAliceRsa,          // RSA 2048, alice@example.org
  kBobEc,             // EC P-256, bob@example.org
  kCarolSubject,      // EC, carol@example.org as the subject's emailAddress only
  kDaveExpired,       // EC, dave@example.org, ended yesterday
  kErinSoon,          // EC, erin@example.org, ends in ten days
  kFrankNoTransport,  // RSA (Alice's key), frank@example.org, digitalSignature only
  kGraceServerAuth,   // EC, grace@example.org, extended usage serverAuth only
  kRobotRsa,          // RSA 2048 signer, robot@example.org, issued by the intermediate
  kRobotEc,           // EC P-256 signer, robot@example.org, issued by the intermediate; its
                      // common name ("Export Robot EC" and some x) makes ECDSA's shorter
                      // signatures take fewer base64 characters than the longest
  kRobotExpired,      // EC signer (kRobotEc's key), robot@example.org, ended yesterday
};

/// The certificates of one test binary, made once on first use and written
/// as PEM files into a temporary folder that lives until the binary ends.
class SmimeCerts {
 public:
  static const SmimeCerts& Get();

  /// The CA's certificate (PEM): what readers trust.
  const std::string& ca_file() const { return ca_file_; }
  /// The certificate alone (PEM).
  std::string cert_file(SmimeId id) const;
  /// The certificate followed by the intermediate CA (PEM), as
  /// mail.smime.sign_certificate takes a signer.
  std::string chain_file(SmimeId id) const;
  /// The unencrypted private key (PEM), mode 0600.
  std::string key_file(SmimeId id) const;

  SmimeCerts(const SmimeCerts&) = delete;
  SmimeCerts& operator=(const SmimeCerts&) = delete;

 private:
  SmimeCerts();
  TempDir dir_;
  std::string ca_file_;
};

/// A GnuPG home trusting the test CA, holding Alice's key (gpgsm imports
/// only RSA keys here), removed with its agent when the test ends.
class GpgsmHome {
 public:
  GpgsmHome();
  ~GpgsmHome();
  GpgsmHome(const GpgsmHome&) = delete;
  GpgsmHome& operator=(const GpgsmHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

/// The path of src/testing/read_smime.py.
std::string ReadSmimeScript();

}  // namespace larkpost::testing
