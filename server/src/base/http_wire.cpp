#include "base/http_wire.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace base::http::wire {

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return lower(c) - 'a' + 10;
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isTokenBoundary(char c) {
  return c == ' ' || c == ',' || c == '\t';
}

// Every "%" must start an escape of two hexadecimal digits.
bool validEscapes(std::string_view s) {
  for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
  }
  return true;
}

// Without an early exit, so that the compiler can look at many bytes at once.
bool hasControlByte(std::string_view s) {
  bool found = false;
  for (char c : s) found |= static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  return found;
}

enum class Scheme { none, found, invalid };

// A scheme is a letter followed by letters, digits, "+", "-" or ".", ended by ":"; any other
// character first means there is none.
Scheme cutScheme(std::string_view& rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return Scheme::none;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Scheme::invalid;
      rest.remove_prefix(i + 1);
      return Scheme::found;
    }
    return Scheme::none;
  }
  return Scheme::none;
}

// Removes "//authority" from the front of `rest`; false when the authority is malformed.
bool cutAuthority(std::string_view& rest) {
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  return validEscapes(authority);
}

void appendCode(std::string& out, int code) {
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, code);
  (void)ec;
  out.append(digits, end);
}

void appendValue(std::string& out, std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  const std::size_t start = out.size();
  out.append(v);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

// RFC 9110 tchar, as a table.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool bodyAllowed(int status) {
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
  if (token.empty() || token.size() > v.size()) return false;
  for (std::size_t at = 0; at + token.size() <= v.size(); ++at) {
    if (at > 0 && !isTokenBoundary(v[at - 1])) continue;
    const std::size_t end = at + token.size();
    if (end != v.size() && !isTokenBoundary(v[end])) continue;
    if (iequals(v.substr(at, token.size()), token)) return true;
  }
  return false;
}

bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool validHost(std::string_view v) {
  static constexpr std::string_view extra = "!$%&'()*+,-.:;=[]_~";
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

bool queryUnescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size() || !isHex(in[i + 1]) || !isHex(in[i + 2])) return false;
      out.push_back(static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::optional<TargetParts> splitTarget(std::string_view method, std::string_view target) {
  if (target.empty() || hasControlByte(target)) return std::nullopt;
  if (target == "*") return TargetParts{target, {}};
  std::string_view rest = target;
  const bool authorityOnly = method == "CONNECT" && target.front() != '/';
  const Scheme scheme = authorityOnly ? Scheme::found : cutScheme(rest);
  if (scheme == Scheme::invalid) return std::nullopt;
  TargetParts parts;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (authorityOnly) {
    // "host:443" reads as if it were "http://host:443".
    const std::size_t slash = rest.find('/');
    if (!validEscapes(rest.substr(0, slash))) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (rest.starts_with("//") && scheme == Scheme::found) {
    if (!cutAuthority(rest)) return std::nullopt;
  } else if (!rest.starts_with('/')) {
    if (scheme == Scheme::none) return std::nullopt;
    return parts;  // opaque form "scheme:text": no path
  }
  if (!validEscapes(rest)) return std::nullopt;
  parts.path = rest;
  return parts;
}

std::string_view statusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string_view httpDate() {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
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
  return {text, 29};
}

bool writeHead(std::string& out, const Response& response, HeadContext& ctx) {
  const int status = (response.status < 100 || response.status > 999) ? 500 : response.status;
  bool handlerDate = false, handlerConnection = false;
  for (const Field& f : response.headers) {
    if (iequals(f.name, "Date")) handlerDate = true;
    if (iequals(f.name, "Connection")) {
      handlerConnection = true;
      if (hasToken(f.value, "close")) ctx.closeAfter = true;
    }
  }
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

}  // namespace base::http::wire
