// The built binary logging in with an OAuth 2.0 access token: requested from
// a scripted HTTPS token endpoint before the SMTP connection, or read from a
// token file; the rotated refresh token kept; an endpoint that fails ends
// the run before the mail server sees it, the files untouched; no token or
// secret in the log.
#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mime/base64.h"
#include "testing/config_file.h"
#include "testing/good_server.h"
#include "testing/run_binary.h"
#include "testing/scripted_server.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"
#include "testing/token_endpoint.h"

namespace larkpost::app {
namespace {

using testing::ConnectionRecord;
using testing::Script;
using testing::ScriptedServer;
using testing::SendLine;
using testing::TokenEndpoint;
using testing::TokenResponse;

// The four secrets that must appear nowhere in the log, stdout or stderr of any run here;
// ExpectNoSecretIn searches for each one. kAccessToken is also the only token TokenResponder lets
// log in.
constexpr const char* kAccessToken = "eyJ0eXAiOiJKV1QiLCJub25jZSI6.access-1";
// The refresh token every job starts with in its refresh token file; after a failed token request
// the file must still hold exactly this value plus a newline.
constexpr const char* kRefreshToken = "0.AXoA-refresh-1";
// Sent back by the endpoint in the success test as the new refresh token, which the binary must
// write over the old one in the refresh token file.
constexpr const char* kRotated = "0.AXoA-refresh-2";
constexpr const char* kClientSecret = "Qx8Q~client-secret-value";

// Answers as a server that takes XOAUTH2 or OAUTHBEARER with kAccessToken
// only and accepts everything else; another token gets a refusal as hosted
// servers send it.
testing::Responder TokenResponder(std::vector<std::string> extensions) {
  // Every line that is not AUTH goes to the ordinary good responder, built with the given EHLO
  // extensions, so each test decides which mechanisms the binary may choose.
  testing::GoodServerOptions options;
  options.extensions = std::move(extensions);
  testing::Responder good = testing::GoodResponder(options);
  return [good](const std::string& line, const ConnectionRecord& rec) -> Script {
    if (!line.starts_with("AUTH ")) return good(line, rec);
    // The payload is taken as the last space-separated word, so it covers an AUTH line that
    // carries its initial response, as in "AUTH XOAUTH2 <base64>"; a payload that does not decode
    // is refused like a wrong token.
    const auto response = mime::DecodeBase64(line.substr(line.rfind(' ') + 1));
    // The 0x01 byte right after the token means a token that only starts with kAccessToken is
    // refused too, just as the expired token in the file test is.
    if (response.ok() &&
        response->find(std::string("auth=Bearer ") + kAccessToken + "\x01") != std::string::npos) {
      return {SendLine("235 2.7.0 Authentication successful")};
    }
    // A refused token first gets a 334 challenge carrying a JSON error with status 401, then the
    // client's next line is read and 535 follows; the file-token test expects the binary to report
    // that 401 alongside the 535.
    return {SendLine("334 " + mime::EncodeBase64(R"({"status":"401","schemes":"bearer"})")),
            testing::ReadLine(), SendLine("535 5.7.8 Username and Password not accepted")};
  };
}

// Greets, then answers every line through TokenResponder.
Script TokenServer(std::vector<std::string> extensions) {
  return {SendLine("220 localhost ESMTP scripted"),
          testing::Respond(TokenResponder(std::move(extensions)))};
}

// One export over a fresh folder, with OAuth 2.0 on and DeleteSourceFiles set; each test adds the
// token source (endpoint or token file) before Run.
struct Job {
  testing::TempDir dir;
  // Initialised from `dir`, which is declared above it and so already exists when Join runs;
  // swapping the two members would call Join on an unbuilt TempDir.
  std::string outbox = dir.Join("outbox");
  config::appConfig config;

  Job() {
    EXPECT_EQ(::mkdir(outbox.c_str(), 0755), 0);
    testing::WriteFile(outbox + "/export.csv", "id;name\n1;x\n");
    config.SMTP.Host = "127.0.0.1";
    config.SMTP.Username = "exports@example.org";
    config.SMTP.OAuth2.Enabled = true;
    config.Mail.From = "exports@example.org";
    config.Mail.To = {"ops@example.org"};
    config.Mail.Subject = "Export";
    config.Files.Source = outbox;
    // "." matches any name of at least one character, so export.csv is always in the listing.
    config.Files.SourceRegex = ".";
    // Makes a sent export visible on disk: the file is gone afterwards, which Sent() checks.
    config.Files.DeleteSourceFiles = true;
  }

  // A secret file of mode 0600 in the job's folder.
  std::string Secret(const std::string& name, const std::string& content) {
    // The newline appended by WriteFile is part of what the binary reads; the expected token form
    // body shows the client secret without it, so the binary must drop it.
    const std::string path = dir.Join(name);
    testing::WriteFile(path, content + "\n");
    // The file is made owner-only, as secret files are kept; the success test checks that the
    // rewritten refresh token file still has this mode.
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    return path;
  }

  // `started`, when set, gets the process's id once it runs.
  testing::BinaryRun Run(uint16_t port, std::function<void(pid_t)> started = {}) {
    // The configuration is written anew on each Run, so any change a test makes to `config` after
    // construction reaches the binary.
    config.SMTP.Port = port;
    testing::WriteConfigFile(dir.Join("config.json"), config);
    testing::BinaryOptions options;
    // Points the binary's TLS at the test CA, so an endpoint with the kLocalhost certificate
    // verifies and one signed by kUntrustedCA fails.
    options.env = {"SSL_CERT_FILE=" + testing::TestCerts::Get().ca_file()};
    options.started = std::move(started);
    // -debug makes the secret checks cover the debug lines too; the log file given here is what
    // Log() reads.
    return testing::RunBinary(
        {"-config", dir.Join("config.json"), "-log", dir.Join("log"), "-debug"}, options);
  }

  // True when export.csv cannot be stat'ed; with DeleteSourceFiles set, that is taken as the sign
  // that the mail went out.
  bool Sent() const {
    struct stat st;
    return ::stat((outbox + "/export.csv").c_str(), &st) != 0;
  }
  std::string Log() const { return testing::ReadFile(dir.Join("log")); }
};

void ExpectNoSecretIn(const std::string& text) {
  // Each secret is looked for as a whole substring of the combined text; the failure message names
  // the secret that leaked.
  for (const char* secret : {kAccessToken, kRefreshToken, kRotated, kClientSecret}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
  }
}

TEST(OAuthLogin, TheTokenRequestedBeforeConnectingLogsInAndTheRotatedRefreshTokenIsKept) {
  // One scripted success reply with both a new access token and a rotated refresh token.
  auto endpoint = TokenEndpoint::Start(
      {.responses = {{.body = std::string(R"({"token_type":"Bearer","expires_in":3599,)") +
                              R"("access_token":")" + kAccessToken + R"(","refresh_token":")" +
                              kRotated + R"("})"}}});
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().message();
  // OAUTHBEARER is not offered, so the login has to use XOAUTH2, which the AUTH line checked below
  // proves.
  auto server = ScriptedServer::Start({TokenServer({"AUTH LOGIN PLAIN XOAUTH2", "8BITMIME"})});
  ASSERT_TRUE(server.ok()) << server.error().message();
  Job job;
  auto& oauth2 = job.config.SMTP.OAuth2;
  oauth2.TokenURL = (*endpoint)->url();
  oauth2.ClientID = "9e5f94bc-e8a4-4e73-b8be-63364c29d753";
  oauth2.ClientSecretFile = job.Secret("client-secret", kClientSecret);
  oauth2.RefreshTokenFile = job.Secret("refresh-token", kRefreshToken);
  // The scope holds ':', '/' and a blank, so the expected form body below checks the encoding: ':'
  // as %3A, '/' as %2F and the blank as %20.
  oauth2.Scope = "https://outlook.office.com/SMTP.Send offline_access";

  const testing::BinaryRun run = job.Run((*server)->port());
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(job.Sent());

  // Exactly one POST: the token is requested once per run, and its form fields come in the order
  // grant_type, refresh_token, client_id, client_secret, scope.
  const std::vector<TokenEndpoint::Request> requests = (*endpoint)->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body,
            std::string("grant_type=refresh_token&refresh_token=") + kRefreshToken +
                "&client_id=9e5f94bc-e8a4-4e73-b8be-63364c29d753&client_secret=Qx8Q~client-secret-"
                "value&scope=https%3A%2F%2Foutlook.office.com%2FSMTP.Send%20offline_access");

  // One connection only; its second received line is expected to be AUTH, straight after EHLO.
  const auto& records = (*server)->Finish();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_GE(records[0].received.size(), 2u);
  // The XOAUTH2 initial response: "user=" and the username, 0x01, "auth=Bearer " and the access
  // token, then two 0x01 bytes, all base64-encoded on the AUTH line.
  EXPECT_EQ(records[0].received[1],
            "AUTH XOAUTH2 " +
                mime::EncodeBase64(std::string("user=exports@example.org\x01") + "auth=Bearer " +
                                   kAccessToken + "\x01\x01") +
                "\r\n");

  // The rotated refresh token replaces the old one, newline-terminated like the original, and the
  // file keeps mode 0600.
  EXPECT_EQ(testing::ReadFile(oauth2.RefreshTokenFile), std::string(kRotated) + "\n");
  struct stat st;
  ASSERT_EQ(::stat(oauth2.RefreshTokenFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ExpectNoSecretIn(job.Log() + run.out + run.err);
}

// However the endpoint fails, the mail server never hears from the run, and
// the file stays for the next one; a failure that may pass by itself exits
// 75.
TEST(OAuthLogin, AFailingTokenEndpointEndsTheRunBeforeTheMailServer) {
  // One way for the token endpoint to fail and what the run must then report.
  struct Case {
    const char* name;
    testing::TestCert cert;
    TokenResponse response;
    // 75 for a failure that may pass on its own (503, no answer), 1 for one that needs a person
    // (rejected grant, untrusted certificate).
    int exit_status;
    std::string error;  // after "OAuth 2.0 token request to "127.0.0.1" failed: "
    // False only where the TLS handshake fails, so the endpoint never receives the form.
    bool form_received;
  };
  // In the invalid_grant case the endpoint echoes the refresh token inside its error description,
  // and the log must show "[redacted]" in its place. The silent case expects the 1-second
  // SMTP.Timeout set below to bound the token request as well.
  const Case cases[] = {
      {"invalid_grant", testing::TestCert::kLocalhost,
       {.status = 400,
        .body = std::string(R"({"error":"invalid_grant","error_description":"AADSTS70000: )") +
                R"(The provided grant has expired. Token: )" + kRefreshToken + R"("})"},
       1, "HTTP 400: invalid_grant: AADSTS70000: The provided grant has expired. Token: [redacted]",
       true},
      {"endpoint unavailable", testing::TestCert::kLocalhost,
       {.status = 503, .body = "<html>busy</html>", .content_type = "text/html"}, 75, "HTTP 503",
       true},
      {"untrusted certificate", testing::TestCert::kUntrustedCA, {.body = "{}"}, 1,
       "SSL certificate problem: unable to get local issuer certificate", false},
      {"silent endpoint", testing::TestCert::kLocalhost, {.silent = true}, 75, "reply: timed out after 1 s",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = TokenEndpoint::Start({.cert = c.cert, .responses = {c.response}});
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().message();
    auto server = ScriptedServer::Start({TokenServer({"AUTH XOAUTH2"})});
    ASSERT_TRUE(server.ok()) << server.error().message();
    Job job;
    job.config.SMTP.Timeout = 1;
    job.config.SMTP.OAuth2.TokenURL = (*endpoint)->url();
    job.config.SMTP.OAuth2.ClientID = "client";
    job.config.SMTP.OAuth2.RefreshTokenFile = job.Secret("refresh-token", kRefreshToken);

    const testing::BinaryRun run = job.Run((*server)->port());
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    EXPECT_FALSE(job.Sent());
    // The mail server's first connection record shows no accepted connection: the run ended before
    // dialing SMTP.
    EXPECT_FALSE((*server)->Stop()[0].accepted);
    // Tells a failure before the request (untrusted certificate) from one after it (the endpoint's
    // reply or silence).
    EXPECT_EQ((*endpoint)->Requests().size(), c.form_received ? 1u : 0u);
    EXPECT_NE(job.Log().find("[error] Failed to send mail: OAuth 2.0 token request to "
                             "\"127.0.0.1\" failed: " +
                             c.error + "\n"),
              std::string::npos)
        << job.Log();
    // A failed request leaves the refresh token file exactly as it was, so the next run can try
    // again with it.
    EXPECT_EQ(testing::ReadFile(job.config.SMTP.OAuth2.RefreshTokenFile),
              std::string(kRefreshToken) + "\n");
    ExpectNoSecretIn(job.Log() + run.out + run.err);
  }
}

// Only a run that asks a token endpoint loads libcurl: a run that logs in
// with a password or a token file never maps it. What the process has
// mapped is read while it waits for the reply to MAIL, after its login.
TEST(OAuthLogin, OnlyTheTokenRequestLoadsLibcurl) {
  // A reply with an access token and no refresh token, enough for the token-request case.
  auto endpoint = TokenEndpoint::Start(
      {.responses = {{.body = std::string(R"({"access_token":")") + kAccessToken + R"("})"}}});
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().message();
  enum class Login { kPassword, kTokenFile, kTokenRequest };
  struct Case {
    const char* name;
    Login login;
    bool want_libcurl;
  };
  const Case cases[] = {
      {"password", Login::kPassword, false},
      {"token file", Login::kTokenFile, false},
      {"token request", Login::kTokenRequest, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the binary can reach MAIL; read on the server's thread.
    auto pid = std::make_shared<std::atomic<pid_t>>(0);
    auto maps = std::make_shared<std::string>();
    // The password case uses the good responder, which takes a password login; the two token cases
    // need the responder that checks the bearer token.
    testing::Responder inner = c.login == Login::kPassword
                                   ? testing::GoodResponder()
                                   : TokenResponder({"AUTH XOAUTH2", "8BITMIME"});
    auto server = ScriptedServer::Start(
        {{SendLine("220 localhost ESMTP scripted"),
          testing::Respond([inner, pid, maps](const std::string& line,
                                              const ConnectionRecord& rec) -> Script {
            // When MAIL FROM arrives the login is done and the binary is waiting for this reply,
            // so the process is alive and its mappings include whatever the login loaded.
            if (line.starts_with("MAIL FROM:")) {
              *maps = testing::ReadFile(fmt::format("/proc/{}/maps", pid->load()));
            }
            return inner(line, rec);
          })}});
    ASSERT_TRUE(server.ok()) << server.error().message();
    Job job;
    switch (c.login) {
      case Login::kPassword:
        // Job turns OAuth 2.0 on; the password case must turn it off.
        job.config.SMTP.OAuth2.Enabled = false;
        job.config.SMTP.Password = "password-1";
        break;
      case Login::kTokenFile:
        // A ready access token in a file: no endpoint is asked.
        job.config.SMTP.OAuth2.TokenFile = job.Secret("token", kAccessToken);
        break;
      case Login::kTokenRequest:
        job.config.SMTP.OAuth2.TokenURL = (*endpoint)->url();
        job.config.SMTP.OAuth2.ClientID = "client";
        job.config.SMTP.OAuth2.RefreshTokenFile = job.Secret("refresh-token", kRefreshToken);
        break;
    }

    // The callback stores the child's pid for the responder to read.
    const testing::BinaryRun run = job.Run((*server)->port(), [pid](pid_t p) { *pid = p; });
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(job.Sent());
    (*server)->Finish();
    // An empty string would mean MAIL was never reached or the maps file was not read, which would
    // make the check below pass without proof.
    ASSERT_NE(*maps, "");
    // Any mapped path containing "/libcurl" counts as the library being loaded.
    EXPECT_EQ(maps->find("/libcurl") != std::string::npos, c.want_libcurl) << *maps;
  }
}

TEST(OAuthLogin, ATokenFromAFileLogsInOrIsRefusedWithTheServersStatus) {
  struct Case {
    const char* name;
    std::string token;
    int exit_status;
    std::string error;  // "" when none
  };
  const Case cases[] = {
      {"the good token", kAccessToken, 0, ""},
      {"an expired token", "eyJ0eXAiOiJKV1QiLCJub25jZSI6.expired", 1,
       "Failed to send mail: SMTP error (during auth): 535 5.7.8 Username and Password not "
       "accepted (token refused: status 401)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server =
        ScriptedServer::Start({TokenServer({"AUTH PLAIN XOAUTH2 OAUTHBEARER", "8BITMIME"})});
    ASSERT_TRUE(server.ok()) << server.error().message();
    Job job;
    job.config.SMTP.OAuth2.TokenFile = job.Secret("token", c.token);
    const testing::BinaryRun run = job.Run((*server)->port());
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    // The export is gone exactly when the run succeeded; a refused token leaves it for a later
    // run.
    EXPECT_EQ(job.Sent(), c.exit_status == 0);
    const auto& records = (*server)->Finish();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_GE(records[0].received.size(), 2u);
    EXPECT_TRUE(records[0].received[1].starts_with("AUTH OAUTHBEARER ")) << records[0].received[1];
    if (!c.error.empty()) {
      EXPECT_NE(job.Log().find("[error] " + c.error + "\n"), std::string::npos) << job.Log();
      // The refused token itself must not be logged, on top of the fixed secrets checked below.
      EXPECT_EQ(job.Log().find(c.token), std::string::npos);
    }
    ExpectNoSecretIn(job.Log() + run.out + run.err);
  }
}

}  // namespace
}  // namespace larkpost::app
