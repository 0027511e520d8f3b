#include "base/url.h"

#include <algorithm>

#include "base/text.h"

namespace base::url {

namespace {

bool isAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

bool inSet(std::string_view set, char c) {
  return set.find(c) != std::string_view::npos;
}

// Where the first "%" of `s` that starts no escape of two hexadecimal digits is; npos when
// there is none.
std::size_t badEscapeAt(std::string_view s) {
  for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (i + 2 >= s.size() || text::hexValue(s[i + 1]) < 0 || text::hexValue(s[i + 2]) < 0) return i;
  }
  return std::string_view::npos;
}

Status checkEscapes(std::string_view s) {
  const std::size_t bad = badEscapeAt(s);
  if (bad == std::string_view::npos) return {};
  return fail("invalid URL escape " + text::goQuote(s.substr(bad, 3)));
}

bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hostCharAllowed(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || isAsciiAlnum(static_cast<unsigned char>(c)) ||
         inSet("-_.~!$&'()*+,;=:[]<>\"%", c);
}

// Reads "user:password@host:port" into `p`; `passwordEnd` becomes the offset of the "@" when
// the user part holds a password.
Status parseAuthority(std::string_view authority, Parts& p, std::size_t& passwordEnd) {
  const std::size_t at = authority.rfind('@');
  std::string_view host = authority;
  passwordEnd = std::string_view::npos;
  if (at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    for (char c : user) {
      if (!isAsciiAlnum(static_cast<unsigned char>(c)) && !inSet("-._:~!$&'()*+,;=%@", c)) {
        return fail("net/url: invalid userinfo");
      }
    }
    if (user.find(':') != std::string_view::npos) passwordEnd = at;
    host = authority.substr(at + 1);
  }
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    port = host.substr(close + 1);
    p.host = std::string(host.substr(1, close - 1));
  } else {
    const std::size_t colon = host.rfind(':');
    port = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    p.host = std::string(host.substr(0, host.size() - port.size()));
  }
  if (!validOptionalPort(port)) return fail("invalid port " + text::goQuote(port) + " after host");
  p.port = port.empty() ? "" : std::string(port.substr(1));
  for (char c : p.host) {
    if (!hostCharAllowed(c)) return fail("invalid character " + text::goQuote({&c, 1}) + " in host name");
  }
  return checkEscapes(p.host);
}

}  // namespace

std::size_t schemeLength(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return 0;
      continue;
    }
    if (c == ':') return i == 0 ? kMissingScheme : i;
    return 0;
  }
  return 0;
}

bool validEscapes(std::string_view s) {
  return badEscapeAt(s) == std::string_view::npos;
}

Result<Parts> parse(std::string_view raw) {
  const bool control = std::any_of(raw.begin(), raw.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  if (control) return fail("net/url: invalid control character in URL");
  Parts p;
  std::string_view rest = raw;
  const std::size_t schemeEnd = schemeLength(raw);
  if (schemeEnd == kMissingScheme) return fail("missing protocol scheme");
  if (schemeEnd > 0) {
    p.scheme = text::toLower(raw.substr(0, schemeEnd));
    rest = raw.substr(schemeEnd + 1);
  }
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (auto s = checkEscapes(rest.substr(hash + 1)); !s) return base::fail(s.error());
    rest = rest.substr(0, hash);
  }
  // The query is kept as it is written: url.Parse does not look into it.
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  const std::size_t restStart = static_cast<std::size_t>(rest.data() - raw.data());
  std::size_t passwordEnd = std::string_view::npos;
  std::size_t authorityStart = 0;
  if (rest.starts_with("//") && (!p.scheme.empty() || !rest.starts_with("///"))) {
    const std::string_view afterSlashes = rest.substr(2);
    const std::size_t slash = afterSlashes.find('/');
    authorityStart = restStart + 2;
    if (auto s = parseAuthority(afterSlashes.substr(0, slash), p, passwordEnd); !s) {
      return base::fail(s.error());
    }
    rest = slash == std::string_view::npos ? std::string_view() : afterSlashes.substr(slash);
  } else if (p.scheme.empty() && !rest.starts_with('/')) {
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos)
      return fail("first path segment in URL cannot contain colon");
  }
  if (auto s = checkEscapes(rest); !s) return base::fail(s.error());

  p.shown = std::string(raw);
  if (passwordEnd != std::string_view::npos) {
    // user:secret@host -> user:***@host
    const std::size_t colon = p.shown.find(':', authorityStart);
    p.shown.replace(colon + 1, authorityStart + passwordEnd - colon - 1, "***");
  }
  return p;
}

std::string escape(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAsciiAlnum(c) || inSet("-._~", ch) || inSet(keep, ch)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool unescape(std::string_view in, std::string& out, bool plusIsBlank) {
  out.clear();
  out.reserve(in.size());
  bool valid = true;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+' && plusIsBlank) {
      out.push_back(' ');
      continue;
    }
    if (c == '%') {
      const int hi = i + 2 < in.size() ? text::hexValue(in[i + 1]) : -1;
      const int lo = i + 2 < in.size() ? text::hexValue(in[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      valid = false;
    }
    out.push_back(c);
  }
  return valid;
}

}  // namespace base::url
