// The token request over libcurl: one HTTPS POST, bounded, TLS checked
// against the same roots as the SMTP connection.

#include "oauth2/token_request.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "base/quoted.h"
#include "base/redact.h"

namespace larkpost::oauth2 {
namespace {

using Kind = base::Status::Kind;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct CurlStrDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// curl_global_init is not thread-safe and must come before any other call;
// the library stays initialized until the process ends.
bool initCurl() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc == CURLE_OK;
}

// The host of `url` for error texts; the URL itself when it has none.
std::string hostOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  char* host = nullptr;
  if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::unique_ptr<char, CurlStrDeleter> owned(host);
    return host;
  }
  return url;
}

// The reply body, up to kMaxReplyBytes.
struct Body {
  std::string text;
  bool too_long = false;
};

size_t collectBody(char* data, size_t size, size_t count, void* user) {
  Body* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->text.size() + n > kMaxReplyBytes) {
    body->too_long = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  body->text.append(data, n);
  return n;
}

// The wait for the endpoint: how long since the exchange last moved a byte.
// libcurl's own low-speed check averages over a window of several seconds,
// which would stretch a short bound.
struct Progress {
  std::chrono::steady_clock::duration wait;
  std::chrono::steady_clock::time_point last_move{};
  curl_off_t moved = 0;
  bool expired = false;
};

int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  Progress* progress = static_cast<Progress*>(user);
  const auto now = std::chrono::steady_clock::now();
  // Nothing moves before the request goes out; the connection's bound
  // covers that time.
  if (up == 0 || down + up != progress->moved) {
    progress->moved = down + up;
    progress->last_move = now;
    return 0;
  }
  if (now - progress->last_move < progress->wait) return 0;
  progress->expired = true;
  return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

// The trusted roots are OpenSSL's defaults, as for the SMTP connection,
// rather than the bundle libcurl was built with.
CURLcode trustDefaultRoots(CURL*, void* ssl_ctx, void*) {
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

// Sets every option of the request; false when libcurl refused one.
bool configure(CURL* easy, const std::string& url, const std::string& form, curl_slist* headers,
               Body* body, Progress* progress, char* error_text, const Limits& limits) {
  const long connect = static_cast<long>(limits.connect.count());
  const long wait = static_cast<long>(limits.wait.count());
  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text));
  set(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  // Straight to the endpoint, as the SMTP connection goes: no proxy from
  // the environment, no credentials from ~/.netrc.
  set(curl_easy_setopt(easy, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)));
  // No SIGALRM for name lookups: the process's signals are its own.
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_USERAGENT, "larkpost"));

  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  set(curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr));
  set(curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr));
  set(curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, trustDefaultRoots));

  set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connect));
  set(curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress));
  set(curl_easy_setopt(easy, CURLOPT_XFERINFODATA, progress));
  // A peer that trickles a byte now and then never trips the wait; the
  // whole exchange has a ceiling too.
  set(curl_easy_setopt(easy, CURLOPT_TIMEOUT, connect + 2 * wait));

  set(curl_easy_setopt(easy, CURLOPT_POST, 1L));
  set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, form.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size())));
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, body));
  return ok;
}

// The cause of a failed transfer, with its kind.
base::Status transferFailure(CURL* easy, CURLcode rc, const char* error_text, const Body& body,
                             const Progress& progress, const Limits& limits) {
  if (rc == CURLE_WRITE_ERROR && body.too_long) {
    return base::Status::Error("the reply is too long");
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && progress.expired) {
    return base::Status::Error(fmt::format("no reply within {} s", limits.wait.count()),
                               Kind::kTimedOut);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t handshake_done = 0;  // microseconds; 0 until the TLS handshake ended
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshake_done);
    const long long ceiling = limits.connect.count() + 2 * limits.wait.count();
    return base::Status::Error(
        handshake_done == 0 ? fmt::format("no connection within {} s", limits.connect.count())
                            : fmt::format("no complete reply within {} s", ceiling),
        Kind::kTimedOut);
  }
  std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return base::Status::Error(std::move(text), Kind::kTransient);
    default:
      return base::Status::Error(std::move(text));
  }
}

}  // namespace

base::Result<TokenReply> RequestToken(const TokenRequest& request, const Limits& limits) {
  const std::string host = hostOf(request.url);
  const std::vector<std::string> secrets = SecretForms(request);
  auto failed = [&](const base::Status& cause) {
    return base::Status::Error(
        fmt::format("OAuth 2.0 token request to {} failed: {}", base::quoted(host),
                    base::redactSecrets(cause.message(), secrets)),
        cause.kind());
  };
  if (!initCurl()) return failed(base::Status::Error("libcurl could not be initialized"));
  EasyPtr easy(curl_easy_init());
  if (!easy) return failed(base::Status::Error("libcurl could not be initialized"));

  SlistPtr headers;
  for (const char* line :
       {"Accept: application/json", "Content-Type: application/x-www-form-urlencoded"}) {
    curl_slist* longer = curl_slist_append(headers.get(), line);
    if (!longer) return failed(base::Status::Error("out of memory"));
    static_cast<void>(headers.release());
    headers.reset(longer);
  }

  const std::string form = FormBody(request);
  Body body;
  Progress progress{.wait = limits.wait};
  char error_text[CURL_ERROR_SIZE] = {};
  if (!configure(easy.get(), request.url, form, headers.get(), &body, &progress, error_text,
                 limits)) {
    return failed(base::Status::Error("libcurl refused the request's settings"));
  }
  const CURLcode rc = curl_easy_perform(easy.get());
  // A failed handshake may leave entries in OpenSSL's per-thread error
  // queue; the SMTP connection, later on this thread, must not read them.
  ERR_clear_error();
  if (rc != CURLE_OK)
    return failed(transferFailure(easy.get(), rc, error_text, body, progress, limits));

  long http_status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &http_status);
  return ParseTokenReply(http_status, body.text, host, secrets);
}

}  // namespace larkpost::oauth2
