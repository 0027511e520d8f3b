#include "auth/siwe.h"

#include <arpa/inet.h>

#include <array>

#include "base/text.h"
#include "chain/eth.h"

namespace auth {

namespace {

constexpr std::string_view kHeaderSuffix = " wants you to sign in with your Ethereum account:";

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}
bool isGenDelim(char c) {
  switch (c) {
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
      return true;
    default:
      return false;
  }
}

// Whether every byte is `allowed` or starts a complete "%" HEXDIG HEXDIG escape.
template <class Pred>
bool allEscaped(std::string_view s, Pred allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || base::text::hexValue(s[i + 1]) < 0 || base::text::hexValue(s[i + 2]) < 0)
        return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

bool isPchar(char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}

// The 16 bytes of an IPv6 address in any text form the URI grammar allows.
bool ipv6Bytes(std::string_view text, std::array<unsigned char, 16>& bytes) {
  if (text.size() > 45) return false;
  std::array<char, 46> nulEnded{};
  text.copy(nulEnded.data(), text.size());
  return inet_pton(AF_INET6, nulEnded.data(), bytes.data()) == 1;
}

bool isHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    std::string_view inner = host.substr(1, host.size() - 2);
    if (!inner.empty() && (inner[0] == 'v' || inner[0] == 'V')) return rules::ipvFuture(inner);
    // IPv6address: the C library's reader knows every text form the URI grammar allows.
    std::array<unsigned char, 16> bytes{};
    return ipv6Bytes(inner, bytes);
  }
  // reg-name (an IPv4 address is one too).
  return rules::regName(host);
}

// An authority cut into its parts: [ userinfo "@" ] host [ ":" port ].
struct AuthorityParts {
  std::string_view userinfo, host, port;
  bool hasUserinfo = false, hasPort = false;
};

std::optional<AuthorityParts> splitAuthority(std::string_view text) {
  AuthorityParts a;
  std::string_view rest = text;
  if (std::size_t at = rest.find('@'); at != std::string_view::npos) {
    a.userinfo = rest.substr(0, at);
    a.hasUserinfo = true;
    if (!rules::userinfo(a.userinfo)) return std::nullopt;
    rest = rest.substr(at + 1);
  }
  a.host = rest;
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      a.hasPort = true;
      a.port = after.substr(1);
    }
  } else if (std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    a.host = rest.substr(0, colon);
    a.hasPort = true;
    a.port = rest.substr(colon + 1);
  }
  for (char c : a.port)
    if (!isDigit(c)) return std::nullopt;
  if (!isHost(a.host)) return std::nullopt;
  return a;
}

// An absolute URI cut into its parts: scheme ":" [ "//" authority ] path [ "?" query ] [ "#" fragment ].
struct UriParts {
  std::string_view scheme;
  std::optional<AuthorityParts> authority;
};

std::optional<UriParts> splitUri(std::string_view text) {
  UriParts u;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !rules::scheme(text.substr(0, colon))) return std::nullopt;
  u.scheme = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!rules::fragment(rest.substr(hash + 1))) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    // A query takes the same characters as a fragment.
    if (!rules::fragment(rest.substr(q + 1))) return std::nullopt;
    rest = rest.substr(0, q);
  }
  std::string_view path = rest;
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    std::size_t slash = rest.find('/');
    u.authority = splitAuthority(rest.substr(0, slash));
    if (!u.authority) return std::nullopt;
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // path-abempty, path-absolute, path-rootless and path-empty are all segments of pchar joined
  // by "/"; the one form they exclude, a path starting with "//" without an authority, was
  // taken as an authority above.
  if (!allEscaped(path, [](char c) { return isPchar(c) || c == '/'; })) return std::nullopt;
  return u;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<int> twoDigits(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || !isDigit(s[at]) || !isDigit(s[at + 1])) return std::nullopt;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int daysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Splits at line feeds; "a\n" gives {"a", ""}.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

base::unexpected<base::Error> bad(std::string_view what) {
  return base::fail(std::string(what));
}

// The value after `tag` on a line, or nullopt when the line does not begin with it.
std::optional<std::string_view> field(std::string_view line, std::string_view tag) {
  if (!line.starts_with(tag)) return std::nullopt;
  return line.substr(tag.size());
}

}  // namespace

namespace rules {

bool scheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s.substr(1))
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool statement(std::string_view s) {
  for (char c : s)
    if (!isUnreserved(c) && !isGenDelim(c) && !isSubDelim(c) && c != ' ') return false;
  return true;
}

bool userinfo(std::string_view s) {
  return allEscaped(s, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
}

bool ipvFuture(std::string_view s) {
  if (s.empty() || (s[0] != 'v' && s[0] != 'V')) return false;
  std::size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
  for (char c : s.substr(1, dot - 1))
    if (base::text::hexValue(c) < 0) return false;
  for (char c : s.substr(dot + 1))
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
  return true;
}

bool regName(std::string_view s) {
  return allEscaped(s, [](char c) { return isUnreserved(c) || isSubDelim(c); });
}

bool segmentNz(std::string_view s) {
  return !s.empty() && allEscaped(s, isPchar);
}

bool fragment(std::string_view s) {
  return allEscaped(s, [](char c) { return isPchar(c) || c == '/' || c == '?'; });
}

}  // namespace rules

bool isAuthority(std::string_view text) {
  return splitAuthority(text).has_value();
}

bool isHostAndPort(std::string_view text) {
  const auto a = splitAuthority(text);
  return a && !a->hasUserinfo && !a->host.empty() && (!a->hasPort || !a->port.empty());
}

bool isUri(std::string_view text) {
  return splitUri(text).has_value();
}

std::optional<Origin> originOf(std::string_view uri) {
  const auto u = splitUri(uri);
  if (!u || !u->authority || u->authority->host.empty()) return std::nullopt;
  Origin o;
  o.scheme = asciiLower(u->scheme);
  const std::string_view host = u->authority->host;
  std::array<unsigned char, 16> bytes{};
  std::array<char, INET6_ADDRSTRLEN> shortest{};
  if (host.front() == '[' && ipv6Bytes(host.substr(1, host.size() - 2), bytes) &&
      inet_ntop(AF_INET6, bytes.data(), shortest.data(), shortest.size()) != nullptr) {
    o.host = "[" + std::string(shortest.data()) + "]";
  } else {
    o.host = asciiLower(host);
  }
  std::string_view port = u->authority->port;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (!port.empty()) {
    o.port = port;
  } else if (o.scheme == "http") {
    o.port = "80";
  } else if (o.scheme == "https") {
    o.port = "443";
  }
  return o;
}

std::optional<std::int64_t> parseRfc3339(std::string_view s) {
  // full-date "T" partial-time time-offset: at least "YYYY-MM-DDTHH:MM:SSZ".
  if (s.size() < 20) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i)
    if (!isDigit(s[i])) return std::nullopt;
  const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  auto month = twoDigits(s, 5), day = twoDigits(s, 8), hour = twoDigits(s, 11), minute = twoDigits(s, 14),
       second = twoDigits(s, 17);
  if (!month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60)
    return std::nullopt;
  std::size_t i = 19;
  std::int64_t millis = 0;
  if (s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && isDigit(s[i])) {
      if (i - start < 3) millis = millis * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    for (std::size_t k = i - start; k < 3; ++k) millis *= 10;
  }
  std::int64_t offsetMinutes = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = twoDigits(s, i + 1), om = twoDigits(s, i + 4);
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offsetMinutes = std::int64_t{*oh * 60 + *om} * (s[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::int64_t seconds = daysFromCivil(year, *month, *day) * 86400 + std::int64_t{*hour} * 3600 +
                               std::int64_t{*minute} * 60 + *second - offsetMinutes * 60;
  return seconds * 1000 + millis;
}

base::Result<SiweMessage> parseSiweMessage(std::string_view text) {
  const std::vector<std::string_view> ls = lines(text);
  std::size_t n = 0;
  auto next = [&]() -> std::optional<std::string_view> {
    if (n >= ls.size()) return std::nullopt;
    return ls[n++];
  };
  SiweMessage m;

  auto header = next();
  if (!header || !header->ends_with(kHeaderSuffix)) return bad("first line is not the sign-in request");
  std::string_view origin = header->substr(0, header->size() - kHeaderSuffix.size());
  if (std::size_t sep = origin.find("://"); sep != std::string_view::npos) {
    if (!rules::scheme(origin.substr(0, sep))) return bad("scheme is malformed");
    m.scheme = origin.substr(0, sep);
    origin = origin.substr(sep + 3);
  }
  // An authority with an empty host is one by the URI grammar, but names nothing to sign in to.
  const auto domain = splitAuthority(origin);
  if (!domain || domain->host.empty()) return bad("domain is malformed");
  m.domain = origin;

  auto address = next();
  if (!address || address->size() != 42 || !address->starts_with("0x"))
    return bad("address line is malformed");
  for (char c : address->substr(2))
    if (base::text::hexValue(c) < 0) return bad("address line is malformed");
  if (!chain::isChecksumAddress(*address)) return bad("address is not in EIP-55 checksum form");
  m.address = *address;

  if (next() != std::string_view()) return bad("no blank line after the address");
  // "[ statement LF ] LF": a line then a blank one is a statement, which may be empty (three
  // blank lines after the address); a blank line followed by the URI line is no statement.
  if (n + 1 < ls.size() && ls[n + 1].empty()) {
    if (!rules::statement(ls[n])) return bad("statement has a character it may not");
    m.statement = ls[n];
    n += 2;
  } else if (next() != std::string_view()) {
    return bad("no blank line after the statement");
  }

  auto uri = next().and_then([](std::string_view l) { return field(l, "URI: "); });
  if (!uri || !isUri(*uri)) return bad("URI line is missing or malformed");
  m.uri = *uri;
  auto version = next().and_then([](std::string_view l) { return field(l, "Version: "); });
  if (version != std::string_view("1")) return bad("Version line is missing or not 1");
  m.version = *version;
  auto chain = next().and_then([](std::string_view l) { return field(l, "Chain ID: "); });
  if (!chain || chain->empty()) return bad("Chain ID line is missing or malformed");
  for (char c : *chain)
    if (!isDigit(c)) return bad("Chain ID line is missing or malformed");
  m.chainId = *chain;
  auto nonce = next().and_then([](std::string_view l) { return field(l, "Nonce: "); });
  if (!nonce || nonce->size() < 8) return bad("Nonce line is missing or malformed");
  for (char c : *nonce)
    if (!isAlpha(c) && !isDigit(c)) return bad("Nonce line is missing or malformed");
  m.nonce = *nonce;
  auto issued = next().and_then([](std::string_view l) { return field(l, "Issued At: "); });
  auto issuedAt = issued.and_then(parseRfc3339);
  if (!issuedAt) return bad("Issued At line is missing or malformed");
  m.issuedAt = *issued;
  m.issuedAtMs = *issuedAt;

  // The optional lines, each at most once and in this order.
  auto line = next();
  if (auto v = line.and_then([](std::string_view l) { return field(l, "Expiration Time: "); })) {
    m.expirationTimeMs = parseRfc3339(*v);
    if (!m.expirationTimeMs) return bad("Expiration Time is malformed");
    m.expirationTime = std::string(*v);
    line = next();
  }
  if (auto v = line.and_then([](std::string_view l) { return field(l, "Not Before: "); })) {
    m.notBeforeMs = parseRfc3339(*v);
    if (!m.notBeforeMs) return bad("Not Before is malformed");
    m.notBefore = std::string(*v);
    line = next();
  }
  if (auto v = line.and_then([](std::string_view l) { return field(l, "Request ID: "); })) {
    if (!allEscaped(*v, isPchar)) return bad("Request ID is malformed");
    m.requestId = std::string(*v);
    line = next();
  }
  if (line == std::string_view("Resources:")) {
    m.resources.emplace();
    while ((line = next())) {
      auto resource = field(*line, "- ");
      if (!resource || !isUri(*resource)) return bad("resource line is malformed");
      m.resources->emplace_back(*resource);
    }
  }
  if (line) return bad("unexpected line after the fields");
  return m;
}

}  // namespace auth
