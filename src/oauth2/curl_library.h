// CurlLibrary: libcurl's functions, loaded on first use. Only runs that ask
// a token endpoint need libcurl, and linking it would map some thirty
// libraries (and their relocations and initialisers) into every run.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/result.h"

namespace larkpost::oauth2 {

/// The soname the token request loads: libcurl built against OpenSSL
/// (Debian's libcurl4), so the TLS settings it gets are OpenSSL's.
inline constexpr const char* kCurlSoname = "libcurl.so.4";

/// The functions of libcurl the token request calls, each typed as
/// curl/curl.h declares it. Called through these pointers exactly as the
/// functions of the same names.
struct CurlLibrary {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_free) free = nullptr;
};

/// Loads the library `soname` (dlopen, RTLD_NOW | RTLD_LOCAL) and resolves
/// every function of CurlLibrary in it. The library stays loaded for the
/// rest of the process, also when this fails. Fails with
///  - "the token request needs libcurl, which could not be loaded: <the
///    loader's text> (Debian package libcurl4)";
///  - "<soname> lacks <function>, which the token request needs" (a library
///    of another kind, or too old).
/// Thread-safe.
base::Result<CurlLibrary> OpenCurlLibrary(const char* soname);

/// kCurlSoname opened once for the process, with curl_global_init called
/// once after it; the same result (the library, or the failure) for every
/// call. Thread-safe.
base::Result<const CurlLibrary*> Curl();

}  // namespace larkpost::oauth2
