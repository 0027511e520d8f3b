#pragma once
// Cross-origin resource sharing for browser front ends.
//
// Preflights (OPTIONS with Access-Control-Request-Method) are answered here with 200 and an
// empty body, whatever the path; actual requests get their CORS headers and go on to the router.

#include <string>
#include <string_view>
#include <vector>

#include "net/http/server.h"

namespace app {

class Cors {
 public:
  // `origins`: the allowed origins; an entry "*" allows every origin. Methods, request headers
  // and credentials are fixed for this service, except that `bearerTokens` (sign-in is
  // configured) adds "Authorization" to the request headers a front end may send.
  // `rateLimits`: answers carry the rate limit headers, which a front end may then read.
  explicit Cors(const std::vector<std::string>& origins, bool bearerTokens = false, bool rateLimits = false);

  // Adds the CORS headers to `w`. Returns true when the request was a preflight, which is then
  // fully answered and must go no further.
  bool apply(const net::http::Request& r, net::http::Response& w) const;

  bool originAllowed(std::string_view origin) const;

  // Access-Control-Request-Headers parsed into canonical header names.
  static std::vector<std::string> parseHeaderList(std::string_view headerList);

 private:
  struct Pattern {
    std::string prefix, suffix;
  };
  bool allOrigins_ = false;
  bool bearerTokens_ = false;
  bool rateLimits_ = false;
  std::vector<std::string> origins_;  // lower-cased
  std::vector<Pattern> patterns_;     // lower-cased, split at the first "*"

  bool methodAllowed(std::string_view upperMethod) const;
  bool headerAllowed(std::string_view canonicalName) const;
  void allowOrigin(std::string_view origin, net::http::Response& w) const;
};

}  // namespace app
