// Loading libcurl at the first token request: dlopen, then dlsym for each
// function, as systemd loads its optional libraries.

#include "oauth2/curl_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace larkpost::oauth2 {
namespace {

// Points `slot` at the function `name` of `handle`; false when it is not
// there.
template <typename Function>
bool bind(void* handle, const char* name, Function& slot) {
  // POSIX guarantees that a function's address survives the trip through
  // dlsym's void*.
  slot = reinterpret_cast<Function>(::dlsym(handle, name));
  return slot != nullptr;
}

}  // namespace

base::Result<CurlLibrary> OpenCurlLibrary(const char* soname) {
  // RTLD_LOCAL: libcurl's symbols serve only these pointers. The handle is
  // never closed: libcurl keeps OpenSSL state that must not go away under
  // it, and the process ends soon anyway.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return base::Status::Error(
        fmt::format("the token request needs libcurl, which could not be loaded: {} (Debian "
                    "package libcurl4)",
                    why != nullptr ? why : soname));
  }
  CurlLibrary lib;
  const std::pair<const char*, bool> bound[] = {
      {"curl_global_init", bind(handle, "curl_global_init", lib.global_init)},
      {"curl_easy_init", bind(handle, "curl_easy_init", lib.easy_init)},
      {"curl_easy_setopt", bind(handle, "curl_easy_setopt", lib.easy_setopt)},
      {"curl_easy_perform", bind(handle, "curl_easy_perform", lib.easy_perform)},
      {"curl_easy_getinfo", bind(handle, "curl_easy_getinfo", lib.easy_getinfo)},
      {"curl_easy_cleanup", bind(handle, "curl_easy_cleanup", lib.easy_cleanup)},
      {"curl_easy_strerror", bind(handle, "curl_easy_strerror", lib.easy_strerror)},
      {"curl_slist_append", bind(handle, "curl_slist_append", lib.slist_append)},
      {"curl_slist_free_all", bind(handle, "curl_slist_free_all", lib.slist_free_all)},
      {"curl_url", bind(handle, "curl_url", lib.url)},
      {"curl_url_set", bind(handle, "curl_url_set", lib.url_set)},
      {"curl_url_get", bind(handle, "curl_url_get", lib.url_get)},
      {"curl_url_cleanup", bind(handle, "curl_url_cleanup", lib.url_cleanup)},
      {"curl_free", bind(handle, "curl_free", lib.free)},
  };
  for (const auto& [name, found] : bound) {
    if (!found) {
      return base::Status::Error(
          fmt::format("{} lacks {}, which the token request needs", soname, name));
    }
  }
  return lib;
}

base::Result<const CurlLibrary*> Curl() {
  // The one loaded library of the process, like the library's own global
  // state: curl_global_init is not thread-safe and must come before any
  // other call.
  static std::once_flag once;
  static base::Result<CurlLibrary> loaded = base::Status::Error("libcurl was not loaded");
  std::call_once(once, [] {
    loaded = OpenCurlLibrary(kCurlSoname);
    if (loaded.ok() && loaded->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      loaded = base::Status::Error("libcurl could not be initialized");
    }
  });
  if (!loaded.ok()) return loaded.error();
  return &*loaded;
}

}  // namespace larkpost::oauth2
