/*
 * Turns raw request and response text into HTTP/1.x pieces without touching a socket:
 * request-target splitting, header token tests, the Date value and the serialised response head.
 * The private helpers do byte checks, authority trimming, number and value formatting, and body
 * rules. splitTarget only returns views into the target it was given. writeHead reads the
 * handler's headers once to learn about Date and Connection, then builds the head; it can raise
 * ctx.closeAfter, so callers must read that flag after the call.
 */
#include "net/http/wire.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "base/url.h"
#include "net/http/text.h"

namespace net::http::wire {

namespace {

// ASCII-only folding: bytes outside A–Z pass through unchanged, so non-ASCII bytes match only
// themselves.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool isTokenBoundary(char c) {
  return c == ' ' || c == ',' || c == '\t';
}

// Without an early exit, so that the compiler can look at many bytes at once.
bool hasControlByte(std::string_view s) {
  bool found = false;
  // Bytes below 0x20 and DEL (0x7f) count as control bytes.
  for (char c : s) found |= static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  return found;
}

// Removes "//authority" from the front of `rest`; false when the authority is malformed.
bool cutAuthority(std::string_view& rest) {
  // The caller guarantees `rest` starts with "//". "//h:80/a" leaves "/a" and checks "h:80"; "//h"
  // leaves an empty path.
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  return base::url::validEscapes(authority);
}

void appendCode(std::string& out, int code) {
  char digits[8];
  // Status is already clamped to 100–999, so three digits always fit in the buffer.
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, code);
  (void)ec;
  out.append(digits, end);
}

void appendValue(std::string& out, std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  // Only the appended part is scanned, so CR/LF inside the value cannot split the header line: "
  // a\r\nb " becomes "a  b".
  const std::size_t start = out.size();
  out.append(v);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

bool bodyAllowed(int status) {
  // 1xx, 204 and 304 responses never carry a body.
  return !(status < 200 || status == 204 || status == 304);
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool hasToken(std::string_view v, std::string_view token) {
  // An empty token never matches.
  if (token.empty() || token.size() > v.size()) return false;
  for (std::size_t at = 0; at + token.size() <= v.size(); ++at) {
    // A match must start at the value's start or after a boundary and end at its end or before
    // one. "keep-alive, close" finds "close" at 12, but "closed" does not match.
    if (at > 0 && !isTokenBoundary(v[at - 1])) continue;
    const std::size_t end = at + token.size();
    if (end != v.size() && !isTokenBoundary(v[end])) continue;
    if (iequals(v.substr(at, token.size()), token)) return true;
  }
  return false;
}

bool validHost(std::string_view v) {
  static constexpr std::string_view extra = "!$%&'()*+,-.:;=[]_~";
  // all_of is true on an empty range, so an empty Host passes.
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

std::optional<TargetParts> splitTarget(std::string_view method, std::string_view target) {
  if (target.empty() || hasControlByte(target)) return std::nullopt;
  // The asterisk form becomes path "*" with no query.
  if (target == "*") return TargetParts{target, {}};
  std::string_view rest = target;
  const bool authorityOnly = method == "CONNECT" && target.front() != '/';
  const std::size_t schemeEnd = authorityOnly ? 0 : base::url::schemeLength(rest);
  // kMissingScheme marks a malformed scheme; 0 means none, otherwise the scheme and its ':' are
  // removed.
  if (schemeEnd == base::url::kMissingScheme) return std::nullopt;
  const bool hasScheme = authorityOnly || schemeEnd > 0;
  if (schemeEnd > 0) rest.remove_prefix(schemeEnd + 1);
  TargetParts parts;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (authorityOnly) {
    // "host:443" reads as if it were "http://host:443".
    const std::size_t slash = rest.find('/');
    if (!base::url::validEscapes(rest.substr(0, slash))) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (rest.starts_with("//") && hasScheme) {
    if (!cutAuthority(rest)) return std::nullopt;
  } else if (!rest.starts_with('/')) {
    if (!hasScheme) return std::nullopt;
    return parts;  // opaque form "scheme:text": no path
  }
  // A path such as "/a%2" fails here.
  if (!base::url::validEscapes(rest)) return std::nullopt;
  parts.path = rest;
  return parts;
}

std::string_view httpDate() {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Per-thread cache: text is reformatted only when the second changes.
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[32];
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm t{};
    gmtime_r(&now, &t);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday,
                  months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    cachedSecond = now;
  }
  // The format is always 29 characters for a four-digit year. The view points into thread-local
  // storage and changes when a later call on the same thread reformats it.
  return {text, 29};
}

bool writeHead(std::string& out, const Response& response, HeadContext& ctx) {
  // Clamping also keeps the code at three digits in the status line.
  const int status = (response.status < 100 || response.status > 999) ? 500 : response.status;
  bool handlerDate = false, handlerConnection = false;
  for (const Field& f : response.headers) {
    if (iequals(f.name, "Date")) handlerDate = true;
    if (iequals(f.name, "Connection")) {
      handlerConnection = true;
      if (hasToken(f.value, "close")) ctx.closeAfter = true;
    }
  }
  // 128 bytes covers the fixed lines; each field adds ": " and CRLF.
  std::size_t size = 128;
  for (const Field& f : response.headers) size += f.name.size() + f.value.size() + 4;
  out.reserve(size);
  // A closing HTTP/1.1 connection always says so, whatever the handler put there.
  const bool sayClose = ctx.closeAfter && ctx.http11;
  const bool sayKeepAlive = ctx.keepAlive10 && !ctx.closeAfter && !handlerConnection;

  out.clear();
  out += ctx.http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  appendCode(out, status);
  out += ' ';
  // An unknown code such as 599 gives "599 status code 599".
  if (const std::string_view text = statusText(status); !text.empty()) {
    out += text;
  } else {
    out += "status code ";
    appendCode(out, status);
  }
  out += "\r\n";
  for (const Field& f : response.headers) {
    if (!validToken(f.name) || iequals(f.name, "Content-Length") || iequals(f.name, "Transfer-Encoding"))
      continue;
    // The handler's Connection line is dropped so that only the one "Connection: close" added
    // below appears.
    if (sayClose && iequals(f.name, "Connection")) continue;
    out += f.name;
    out += ": ";
    appendValue(out, f.value);
    out += "\r\n";
  }
  if (!handlerDate) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  const bool allowed = bodyAllowed(status);
  // HEAD with an empty body omits Content-Length; HEAD with a body states its size without sending
  // it.
  if (allowed && (!ctx.head || !response.body.empty())) {
    out += "Content-Length: ";
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, response.body.size());
    (void)ec;
    out.append(digits, end);
    out += "\r\n";
  }
  if (sayClose) out += "Connection: close\r\n";
  if (sayKeepAlive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return allowed && !ctx.head && !response.body.empty();
}

}  // namespace net::http::wire
