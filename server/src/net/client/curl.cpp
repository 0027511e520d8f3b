/*
 * Loads libcurl at run time with dlopen, resolves each function the outbound client calls into a
 * CurlApi table, then runs libcurl's global initialisation. loadCurl does this once per process
 * under a once_flag and keeps the outcome, a failure and its reason included, so every later call
 * returns the same table or the same error without trying again. curlPresent is a separate
 * start-up check that only maps and unmaps the library, resolving and initialising nothing.
 */
#include "net/client/curl.h"

#include <dlfcn.h>

#include <mutex>

namespace net::http::detail {

namespace {

// The soname of the library the headers belong to (Debian's libcurl4, built with OpenSSL).
constexpr const char* kLibrary = "libcurl.so.4";

// The outcome of one load attempt: ok is set only after every function resolved and global
// initialisation succeeded, otherwise error holds the first reason; api may be partly filled when
// ok is false.
struct Loaded {
  CurlApi api{};
  bool ok = false;
  std::string error;
};

// Looks up one exported function and casts it to the slot's pointer type; when it is missing, the
// error names that function and the slot is left as it was.
template <class F>
bool resolve(void* lib, const char* name, F& slot, std::string& error) {
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) {
    error = std::string("libcurl: missing ") + name;
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

Loaded load() {
  Loaded out;
  // Local: the library's symbols stay out of the process's global namespace. Never unloaded.
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    out.error = std::string("cannot load ") + kLibrary + ": " + (why != nullptr ? why : "unknown error");
    return out;
  }
  CurlApi& a = out.api;
  std::string& e = out.error;
  // The && chain stops at the first missing function, so the error names only that one and later
  // slots stay null.
  const bool all = resolve(lib, "curl_global_init", a.global_init, e) &&
                   resolve(lib, "curl_easy_init", a.easy_init, e) &&
                   resolve(lib, "curl_easy_setopt", a.easy_setopt, e) &&
                   resolve(lib, "curl_easy_getinfo", a.easy_getinfo, e) &&
                   resolve(lib, "curl_easy_cleanup", a.easy_cleanup, e) &&
                   resolve(lib, "curl_easy_strerror", a.easy_strerror, e) &&
                   resolve(lib, "curl_multi_init", a.multi_init, e) &&
                   resolve(lib, "curl_multi_setopt", a.multi_setopt, e) &&
                   resolve(lib, "curl_multi_add_handle", a.multi_add_handle, e) &&
                   resolve(lib, "curl_multi_remove_handle", a.multi_remove_handle, e) &&
                   resolve(lib, "curl_multi_perform", a.multi_perform, e) &&
                   resolve(lib, "curl_multi_poll", a.multi_poll, e) &&
                   resolve(lib, "curl_multi_wakeup", a.multi_wakeup, e) &&
                   resolve(lib, "curl_multi_info_read", a.multi_info_read, e) &&
                   resolve(lib, "curl_multi_cleanup", a.multi_cleanup, e) &&
                   resolve(lib, "curl_slist_append", a.slist_append, e) &&
                   resolve(lib, "curl_slist_free_all", a.slist_free_all, e);
  if (!all) return out;
  // Runs only once every function is found; easy_strerror is one of them, so the failure text can
  // use it.
  if (const CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    out.error = std::string("libcurl: global initialisation failed: ") + a.easy_strerror(rc);
    return out;
  }
  out.ok = true;
  return out;
}

}  // namespace

bool curlPresent(std::string* error) {
  // Lazy binding and an immediate close: the check leaves nothing mapped behind it.
  void* lib = ::dlopen(kLibrary, RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) {
    // dlerror is read at once after the failed dlopen, since it reports only the most recent
    // loader error.
    const char* why = ::dlerror();
    if (error != nullptr)
      *error = std::string("cannot load ") + kLibrary + ": " + (why != nullptr ? why : "unknown error");
    return false;
  }
  ::dlclose(lib);
  return true;
}

const CurlApi* loadCurl(std::string* error) {
  static std::once_flag once;
  static Loaded loaded;
  // Concurrent first callers wait until load finishes; a failed load is kept and never retried, so
  // the same error comes back for the life of the process.
  std::call_once(once, [] { loaded = load(); });
  if (!loaded.ok) {
    if (error != nullptr) *error = loaded.error;
    return nullptr;
  }
  // Points into a function-local static, so the table stays valid for the rest of the process.
  return &loaded.api;
}

}  // namespace net::http::detail
