#pragma once
// libcurl, loaded by the first outbound exchange instead of at process start. Linked the usual
// way, libcurl and what it pulls in (TLS, Kerberos, LDAP, SSH, IDN: some thirty libraries) are
// mapped and relocated by every start, which costs milliseconds and several megabytes of memory
// before the first request, and a process may never call out at all. Private to base.

#include <curl/curl.h>

#include <string>

namespace net::http::detail {

// The libcurl functions the outbound client uses, resolved from the library.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// Loads libcurl and runs its global initialisation, once per process. Null when the library or
// one of its functions cannot be found; `error` (optional) then says why. Thread-safe.
const CurlApi* loadCurl(std::string* error = nullptr);

// Whether the library can be found and mapped with what it needs, without keeping it: the
// start-up check. The error names the library and the loader's reason.
bool curlPresent(std::string* error);

}  // namespace net::http::detail
