// The token request over libcurl: one HTTPS POST inside one deadline, the
// endpoint's name looked up by the same bounded lookup as the SMTP host, TLS
// checked against the same roots as the SMTP connection.

#include "oauth2/token_request.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/quoted.h"
#include "base/redact.h"
#include "net/socket_transport.h"
#include "oauth2/curl_library.h"

namespace larkpost::oauth2 {
namespace {

using Kind = base::Status::Kind;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Owners of libcurl's objects, freed through the loaded library.
struct EasyDeleter {
  const CurlLibrary* lib;
  void operator()(CURL* easy) const { lib->easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  const CurlLibrary* lib;
  void operator()(curl_slist* list) const { lib->slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends `line` to `list`; false when out of memory (the list stays).
bool append(const CurlLibrary& lib, SlistPtr& list, const std::string& line) {
  curl_slist* longer = lib.slist_append(list.get(), line.c_str());
  if (longer == nullptr) return false;
  static_cast<void>(list.release());
  list.reset(longer);
  return true;
}

// Where the request goes, as the URL says.
struct endpoint {
  bool parsed = false;   // false: the URL does not parse, and libcurl says why
  std::string shown;     // the host as written, for error texts; the URL when not parsed
  std::string host;      // the host as looked up: A-labels, an IPv6 literal in brackets
  std::string port;      // the URL's, else the scheme's
  bool literal = false;  // an address: libcurl looks nothing up for it
};

endpoint endpointOf(const CurlLibrary& lib, const std::string& url) {
  endpoint out;
  out.shown = url;
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(lib.url(), lib.url_cleanup);
  if (!parsed || lib.url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return out;
  }
  out.parsed = true;
  auto part = [&](CURLUPart which, unsigned int flags, std::string& into) {
    char* text = nullptr;
    if (lib.url_get(parsed.get(), which, &text, flags) != CURLUE_OK) return;
    into = text;
    lib.free(text);
  };
  part(CURLUPART_HOST, 0, out.shown);
  // libcurl connects to the A-label form of a name that is not ASCII.
  part(CURLUPART_HOST, CURLU_PUNYCODE, out.host);
  part(CURLUPART_PORT, CURLU_DEFAULT_PORT, out.port);
  in_addr v4;
  out.literal = out.host.starts_with('[') || ::inet_pton(AF_INET, out.host.c_str(), &v4) == 1;
  return out;
}

// The CURLOPT_RESOLVE entry that hands libcurl the addresses found for
// `where`: "host:port:address,[v6 address],...".
std::string resolveEntry(const endpoint& where, const addrinfo* found) {
  std::string entry = fmt::format("{}:{}:", where.host, where.port);
  bool first = true;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    if (!first) entry += ',';
    first = false;
    entry += a->ai_family == AF_INET6 ? fmt::format("[{}]", text) : std::string(text);
  }
  return entry;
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

// Whether libcurl may start a name lookup of its own: only for an address,
// which it turns into itself. Any other lookup would run on a thread that
// nothing bounds and that libcurl joins at cleanup; the name's addresses
// are in its cache already, so it never should.
struct lookupGuard {
  bool literal = false;
  bool refused = false;
};

int onResolverStart(void*, void*, void* user) {
  lookupGuard* guard = static_cast<lookupGuard*>(user);
  if (guard->literal) return 0;
  guard->refused = true;
  return 1;  // ends the transfer with CURLE_COULDNT_RESOLVE_HOST
}

// The trusted roots are OpenSSL's defaults, as for the SMTP connection,
// rather than the bundle libcurl was built with. libcurl asks for them as
// the TLS handshake starts, once the TCP connection is made: `handshake`
// (a bool) records that.
CURLcode trustDefaultRoots(CURL*, void* ssl_ctx, void* handshake) {
  *static_cast<bool*>(handshake) = true;
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

// What is left until `deadline`, at least a millisecond: libcurl reads 0 as
// no bound at all.
long msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<long>(std::max<int64_t>(left, 1));
}

// What one request hands libcurl.
struct transfer {
  const std::string* url;
  const std::string* form;
  curl_slist* headers;
  curl_slist* resolve;  // may be null
  lookupGuard* guard;
  bool* handshake_started;
  Body* body;
  char* error_text;  // CURL_ERROR_SIZE bytes
  Clock::time_point connected_by;
  Clock::time_point done_by;
};

// Sets every option of the request; false when libcurl refused one.
bool configure(const CurlLibrary& lib, CURL* easy, const transfer& t) {
  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(lib.easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_text));
  set(lib.easy_setopt(easy, CURLOPT_URL, t.url->c_str()));
  set(lib.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https"));
  set(lib.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  // Straight to the endpoint, as the SMTP connection goes: no proxy from
  // the environment, no credentials from ~/.netrc.
  set(lib.easy_setopt(easy, CURLOPT_PROXY, ""));
  set(lib.easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)));
  // No SIGALRM: the process's signals are its own.
  set(lib.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(lib.easy_setopt(easy, CURLOPT_USERAGENT, "larkpost"));
  set(lib.easy_setopt(easy, CURLOPT_RESOLVE, t.resolve));
  set(lib.easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, onResolverStart));
  set(lib.easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, t.guard));

  set(lib.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(lib.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  set(lib.easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  set(lib.easy_setopt(easy, CURLOPT_CAINFO, nullptr));
  set(lib.easy_setopt(easy, CURLOPT_CAPATH, nullptr));
  set(lib.easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, trustDefaultRoots));
  set(lib.easy_setopt(easy, CURLOPT_SSL_CTX_DATA, t.handshake_started));

  // Both deadlines count from the start of the request; libcurl's bounds
  // count from now. The connection phase takes in the TLS handshake, and
  // the whole transfer ends at its deadline however the reply trickles.
  set(lib.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, msUntil(t.connected_by)));
  set(lib.easy_setopt(easy, CURLOPT_TIMEOUT_MS, msUntil(t.done_by)));

  set(lib.easy_setopt(easy, CURLOPT_POST, 1L));
  set(lib.easy_setopt(easy, CURLOPT_POSTFIELDS, t.form->c_str()));
  set(lib.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.form->size())));
  set(lib.easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers));
  set(lib.easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody));
  set(lib.easy_setopt(easy, CURLOPT_WRITEDATA, t.body));
  return ok;
}

base::Status timedOut(std::string_view step, milliseconds bound) {
  return base::Status::Error(fmt::format("{}: timed out after {}", step, net::BoundText(bound)),
                             Kind::kTimedOut);
}

// The cause of a failed transfer, with its kind. `started` is when the
// request began.
base::Status transferFailure(const CurlLibrary& lib, CURL* easy, CURLcode rc, const transfer& t,
                             const Limits& limits, Clock::time_point started) {
  if (rc == CURLE_WRITE_ERROR && t.body->too_long) {
    return base::Status::Error("the reply is too long");
  }
  if (rc == CURLE_COULDNT_RESOLVE_HOST && t.guard->refused) {
    return base::Status::Error("libcurl would have looked the name up on its own");
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // Microseconds from the start; 0 while the handshake has not ended.
    curl_off_t handshaken = 0;
    lib.easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    if (handshaken != 0) return timedOut("reply", limits.whole);
    const milliseconds bound = Clock::now() >= started + limits.whole
                                   ? limits.whole
                                   : std::min(limits.connect, limits.whole);
    return timedOut(*t.handshake_started ? "TLS handshake" : "connection", bound);
  }
  std::string text = t.error_text[0] != '\0' ? t.error_text : lib.easy_strerror(rc);
  switch (rc) {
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

base::Result<TokenReply> RequestToken(const TokenRequest& request, const Limits& limits,
                                      const net::Resolver& resolver) {
  const Clock::time_point started = Clock::now();
  const milliseconds connect_bound = std::min(limits.connect, limits.whole);
  const std::vector<std::string> secrets = SecretForms(request);
  std::string host = request.url;
  auto failed = [&](const base::Status& cause) {
    return base::Status::Error(
        fmt::format("OAuth 2.0 token request to {} failed: {}", base::quoted(host),
                    base::redactSecrets(cause.message(), secrets)),
        cause.kind());
  };
  base::Result<const CurlLibrary*> loaded = Curl();
  if (!loaded.ok()) return failed(loaded.error());
  const CurlLibrary& lib = **loaded;
  const endpoint where = endpointOf(lib, request.url);
  host = where.shown;

  // The lookup of the SMTP host: on a thread of its own that is abandoned,
  // not joined, when it outlasts its bound. A URL that does not parse goes
  // to libcurl as it is, for its own words on what is wrong.
  SlistPtr resolve(nullptr, {&lib});
  if (where.parsed) {
    const auto lookup_left =
        std::chrono::duration_cast<milliseconds>(started + connect_bound - Clock::now());
    if (lookup_left.count() <= 0) return failed(timedOut("name lookup", connect_bound));
    base::Result<net::AddrinfoPtr> found =
        net::Resolve(fmt::format("{}:{}", where.host, where.port), lookup_left, resolver);
    if (!found.ok()) {
      return failed(found.error().timed_out() ? timedOut("name lookup", connect_bound)
                                              : found.error());
    }
    if (*found == nullptr) {
      return failed(base::Status::Error(
          fmt::format("lookup {}:{}: no addresses found", where.host, where.port)));
    }
    if (!where.literal && !append(lib, resolve, resolveEntry(where, found->get()))) {
      return failed(base::Status::Error("out of memory"));
    }
  }

  EasyPtr easy(lib.easy_init(), {&lib});
  if (!easy) return failed(base::Status::Error("libcurl could not be initialized"));
  SlistPtr headers(nullptr, {&lib});
  for (const char* line :
       {"Accept: application/json", "Content-Type: application/x-www-form-urlencoded"}) {
    if (!append(lib, headers, line)) return failed(base::Status::Error("out of memory"));
  }

  const std::string form = FormBody(request);
  Body body;
  lookupGuard guard{.literal = where.literal};
  bool handshake_started = false;
  char error_text[CURL_ERROR_SIZE] = {};
  const transfer t{.url = &request.url,
                   .form = &form,
                   .headers = headers.get(),
                   .resolve = resolve.get(),
                   .guard = &guard,
                   .handshake_started = &handshake_started,
                   .body = &body,
                   .error_text = error_text,
                   .connected_by = started + connect_bound,
                   .done_by = started + limits.whole};
  if (!configure(lib, easy.get(), t)) {
    return failed(base::Status::Error("libcurl refused the request's settings"));
  }
  const CURLcode rc = lib.easy_perform(easy.get());
  // A failed handshake may leave entries in OpenSSL's per-thread error
  // queue; the SMTP connection, later on this thread, must not read them.
  ERR_clear_error();
  if (rc != CURLE_OK) {
    return failed(transferFailure(lib, easy.get(), rc, t, limits, started));
  }
  long http_status = 0;
  lib.easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &http_status);
  return ParseTokenReply(http_status, body.text, host, secrets);
}

}  // namespace larkpost::oauth2
