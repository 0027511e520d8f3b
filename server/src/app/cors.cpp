/*
 * Decides which cross-origin browser calls are allowed and writes the matching headers. The
 * constructor lower-cases the configured origins into exact names and single-star patterns, or a
 * catch-all. apply() then tells a preflight from an actual request, checks the origin, method and
 * requested headers against those lists and the fixed tables, answers a preflight itself and lets
 * an actual request go on.
 */
#include "app/cors.h"

#include <array>

#include "base/text.h"

namespace app {

namespace {

constexpr std::array<std::string_view, 5> kAllowedMethods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
// Canonical forms; "Origin" is always allowed on top of the configured request headers.
constexpr std::array<std::string_view, 5> kAllowedHeaders = {"Accept", "Content-Type", "Apikey",
                                                             "X-Wallet-Address", "Origin"};

// Only ASCII a-z change; every other byte is copied as it is.
std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// A "*" entry returns at once and empties both lists, so entries after it are never read.
Cors::Cors(const std::vector<std::string>& origins, bool bearerTokens, bool rateLimits)
    : bearerTokens_(bearerTokens), rateLimits_(rateLimits) {
  for (const std::string& configured : origins) {
    std::string origin = base::text::toLower(configured);
    if (origin == "*") {
      allOrigins_ = true;
      origins_.clear();
      patterns_.clear();
      return;
    }
    // The entry is split at the first star only: "ab*cd" gives prefix "ab" and suffix "cd", and
    // any later star stays a literal character in the suffix.
    if (auto star = origin.find('*'); star != std::string::npos) {
      patterns_.push_back({origin.substr(0, star), origin.substr(star + 1)});
    } else {
      origins_.push_back(std::move(origin));
    }
  }
}

bool Cors::originAllowed(std::string_view origin) const {
  if (allOrigins_) return true;
  std::string lower = base::text::toLower(origin);
  for (const std::string& o : origins_)
    if (o == lower) return true;
  for (const Pattern& p : patterns_) {
    // The length check keeps prefix and suffix from overlapping. With "ab*bc", "abc" starts with
    // "ab" and ends with "bc" but is shorter than 4, so it fails, while "abbc" passes because the
    // star may match nothing.
    if (lower.size() >= p.prefix.size() + p.suffix.size() && lower.starts_with(p.prefix) &&
        lower.ends_with(p.suffix))
      return true;
  }
  return false;
}

bool Cors::methodAllowed(std::string_view upperMethod) const {
  for (std::string_view m : kAllowedMethods)
    if (m == upperMethod) return true;
  return false;  // "OPTIONS" is among the allowed methods
}

bool Cors::headerAllowed(std::string_view canonicalName) const {
  for (std::string_view h : kAllowedHeaders)
    if (h == canonicalName) return true;
  // The session token travels in it; without sign-in no route reads it, and a preflight asking
  // for it is refused as it always was.
  return bearerTokens_ && canonicalName == "Authorization";
}

// Letters are capitalized at the start of a name and after '-', and lower-cased elsewhere; digits,
// '-', '_' and '.' are kept and every other byte is dropped. A space, a comma or the end of the
// list closes a name, so "content-type, APIKEY" gives "Content-Type" and "Apikey".
std::vector<std::string> Cors::parseHeaderList(std::string_view list) {
  std::vector<std::string> names;
  std::string name;
  bool upper = true;
  for (std::size_t i = 0; i < list.size(); ++i) {
    char c = list[i];
    if (isLetter(c)) {
      bool isUpper = c >= 'A' && c <= 'Z';
      if (upper && !isUpper) c = static_cast<char>(c - 'a' + 'A');
      if (!upper && isUpper) c = static_cast<char>(c - 'A' + 'a');
      name.push_back(c);
    } else if ((c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') {
      name.push_back(c);
    }
    // The last character was already added above, so closing the name at i + 1 == size keeps it.
    if (c == ' ' || c == ',' || i + 1 == list.size()) {
      if (!name.empty()) names.push_back(std::move(name));
      name.clear();
      upper = true;
    } else {
      upper = c == '-';
    }
  }
  return names;
}

void Cors::allowOrigin(std::string_view origin, net::http::Response& w) const {
  w.set("Access-Control-Allow-Origin", allOrigins_ ? std::string("*") : std::string(origin));
}

bool Cors::apply(const net::http::Request& r, net::http::Response& w) const {
  std::string_view requestedMethod = r.header("Access-Control-Request-Method");
  // Only an OPTIONS request that carries Access-Control-Request-Method is a preflight; a bare
  // OPTIONS goes on as an actual request.
  if (r.method == "OPTIONS" && !requestedMethod.empty()) {
    w.add("Vary", "Origin");
    w.add("Vary", "Access-Control-Request-Method");
    w.add("Vary", "Access-Control-Request-Headers");
    w.status = 200;
    std::string_view origin = r.header("Origin");
    // Each refusal still returns true with status 200 but without any allow headers, so the
    // browser blocks the call and the router never sees it.
    if (origin.empty() || !originAllowed(origin)) return true;
    std::string method = asciiUpper(requestedMethod);
    if (!methodAllowed(method)) return true;
    std::vector<std::string> headers = parseHeaderList(r.header("Access-Control-Request-Headers"));
    for (const std::string& h : headers)
      if (!headerAllowed(h)) return true;
    allowOrigin(origin, w);
    w.set("Access-Control-Allow-Methods", method);
    if (!headers.empty()) {
      std::string joined;
      for (const std::string& h : headers) {
        if (!joined.empty()) joined += ", ";
        joined += h;
      }
      w.set("Access-Control-Allow-Headers", joined);
    }
    w.set("Access-Control-Allow-Credentials", "true");
    return true;
  }

  w.add("Vary", "Origin");
  std::string_view origin = r.header("Origin");
  // On a mismatch no CORS headers are added, yet false is still returned, so the request still
  // reaches the router.
  if (origin.empty() || !originAllowed(origin) || !methodAllowed(asciiUpper(r.method))) return false;
  allowOrigin(origin, w);
  w.set("Access-Control-Allow-Credentials", "true");
  // A script sees only the safelisted answer headers unless told otherwise; a front end needs
  // these to back off.
  if (rateLimits_) w.set("Access-Control-Expose-Headers", "Retry-After, RateLimit, RateLimit-Policy");
  return false;
}

}  // namespace app
