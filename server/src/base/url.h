#pragma once
// URLs: reading one with the rules (and error texts) of Go's url.Parse, which callers and logs
// already know, and percent-encoding.
//
// Boost.URL would read RFC 3986 strictly: it refuses text that these rules take (a blank in a
// path, "<" in a host) and gives no cause to word an error with, so the reading is our own.

#include <string>
#include <string_view>

#include "base/error.h"

namespace base::url {

// The scheme that starts `s`: a letter, then letters, digits, "+", "-" or ".", ended by ":".
// Its length without the colon; 0 when `s` starts with no scheme (any other character comes
// first); kMissingScheme when `s` starts with ":".
inline constexpr std::size_t kMissingScheme = std::string_view::npos;
std::size_t schemeLength(std::string_view s);

// Whether every "%" in `s` starts an escape of two hexadecimal digits.
bool validEscapes(std::string_view s);

struct Parts {
  std::string scheme;  // lower case, "" when there is none
  std::string host;    // without port or brackets, "" when there is no authority
  std::string port;    // digits, or ""
  std::string shown;   // the URL for logs and error texts, any password replaced by "***"
};

// Reads a URL as url.Parse does. The error is its cause, e.g. "missing ']' in host",
// `invalid port ":abc" after host`, `invalid URL escape "%zz"`, "missing protocol scheme",
// "net/url: invalid control character in URL"; callers put `parse "<url>": ` before it.
Result<Parts> parse(std::string_view raw);

// Percent-encodes every byte but letters, digits, "-", ".", "_", "~" and those in `keep`, as
// %XX with upper-case hex. With `keep` empty this is the form of URI userinfo and of signed
// request paths; the safe set of a path segment is kPathSegmentSafe.
std::string escape(std::string_view s, std::string_view keep = {});

// What may stand unescaped in one path segment besides the unreserved characters. "/", "?",
// "#", "%", ";" and "," are escaped, so the text can neither add a segment nor start a query.
inline constexpr std::string_view kPathSegmentSafe = "$&+:=@";
inline std::string escapePathSegment(std::string_view segment) {
  return escape(segment, kPathSegmentSafe);
}

// Decodes %XX escapes (and "+" as a blank when `plusIsBlank`, as in a form) into `out`. A "%"
// not followed by two hexadecimal digits is kept as it is and makes the result false.
bool unescape(std::string_view in, std::string& out, bool plusIsBlank = false);

}  // namespace base::url
