// Request and Response helpers of the HTTP server.

#include <algorithm>

#include "base/url.h"
#include "net/http/server.h"
#include "net/http/wire.h"

namespace net::http {

// Returns the first case-insensitive match as a view into headers; an absent header and an empty
// value both give an empty view.
std::string_view Request::header(std::string_view name) const {
  for (const Field& f : headers) {
    if (wire::iequals(f.name, name)) return f.value;
  }
  return {};
}

// Scans the raw query pair by pair and returns the value of the first pair whose unescaped key
// equals name: "a=1&a=2" gives "1". Pairs holding ';', and pairs whose key or value fails to
// unescape, are skipped, so a later duplicate can win; a key without '=' gives "".
std::string Request::query(std::string_view name) const {
  std::string_view rest = rawQuery;
  std::string key, value;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    const std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!base::url::unescape(rawKey, key, true) || key != name) continue;
    if (!base::url::unescape(rawValue, value, true)) continue;
    return value;
  }
  return {};
}

// Replaces the first match in place, keeping its position and taking the new spelling of the name,
// then deletes every later case-insensitive duplicate; with no match the header is appended.
void Response::set(std::string_view name, std::string value) {
  auto same = [&](const Field& f) { return wire::iequals(f.name, name); };
  auto first = std::find_if(headers.begin(), headers.end(), same);
  if (first == headers.end()) {
    headers.push_back(Field{std::string(name), std::move(value)});
    return;
  }
  first->name = std::string(name);
  first->value = std::move(value);
  headers.erase(std::remove_if(first + 1, headers.end(), same), headers.end());
}

// Appends without checking for an existing header, so repeated headers are kept.
void Response::add(std::string_view name, std::string value) {
  headers.push_back(Field{std::string(name), std::move(value)});
}

std::string_view Response::get(std::string_view name) const {
  for (const Field& f : headers) {
    if (wire::iequals(f.name, name)) return f.value;
  }
  return {};
}

}  // namespace net::http
