#include "r2/s3.h"

#include <algorithm>
#include <utility>

namespace r2::s3 {

namespace {

struct Endpoint {
  std::string scheme;      // "http" or "https", lower case
  std::string authority;   // host[:port] as written
  std::string signedHost;  // authority without the scheme's default port
  std::string path;        // endpoint path without trailing slashes, possibly empty
};

std::string asciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  return out;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits "host:port" / "[v6]:port"; the port is empty when none is written.
base::Status splitHostPort(std::string_view authority, std::string_view& host, std::string_view& port) {
  std::size_t hostEnd = authority.size();
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::fail("endpoint has an unclosed IPv6 address");
    hostEnd = close + 1;
    if (hostEnd < authority.size() && authority[hostEnd] != ':') {
      return base::fail("endpoint has characters after its IPv6 address");
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    hostEnd = colon;
  }
  host = authority.substr(0, hostEnd);
  port = hostEnd < authority.size() ? authority.substr(hostEnd + 1) : std::string_view();
  if (host.empty() || host == "[]") return base::fail("endpoint has no host");
  if (hostEnd < authority.size() && !allDigits(port)) return base::fail("endpoint port is not a number");
  return {};
}

// The endpoint text itself never goes into these messages: it may carry user information.
base::Result<Endpoint> parseEndpoint(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return base::fail("endpoint contains blanks or control characters");
  }
  const std::size_t sep = url.find("://");
  Endpoint ep;
  if (sep != std::string_view::npos) ep.scheme = asciiLower(url.substr(0, sep));
  if (ep.scheme != "http" && ep.scheme != "https") {
    return base::fail("endpoint is not an absolute http or https URL");
  }
  const std::string_view rest = url.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return base::fail("endpoint must not have a query or fragment");
  }
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (authority.empty()) return base::fail("endpoint has no host");
  if (authority.find('@') != std::string_view::npos) {
    return base::fail("endpoint must not carry user information");
  }
  std::string_view host, port;
  if (auto st = splitHostPort(authority, host, port); !st) return base::fail(st.error());
  ep.authority = std::string(authority);
  const bool defaultPort =
      port.empty() || (ep.scheme == "http" && port == "80") || (ep.scheme == "https" && port == "443");
  ep.signedHost = defaultPort ? std::string(host) : ep.authority;
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    ep.path = std::string(path);
  }
  return ep;
}

}  // namespace

S3Client::S3Client(sigv4::Signer signer, std::string baseEndpoint, std::string region, Clock now)
    : signer_(std::move(signer)),
      baseEndpoint_(std::move(baseEndpoint)),
      region_(std::move(region)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

std::chrono::sys_seconds S3Client::now() const {
  return std::chrono::floor<std::chrono::seconds>(now_());
}

base::Result<std::string> Presigner::PresignGetObject(std::string_view bucket, std::string_view key,
                                                      std::chrono::seconds expires) const {
  // An empty key would sign "GET /bucket/", which lists the bucket instead of fetching an object.
  if (bucket.empty()) return base::fail("bucket name is empty");
  if (key.empty()) return base::fail("object key is empty");
  if (expires < std::chrono::seconds::zero()) return base::fail("presign expiry must not be negative");
  if (expires == std::chrono::seconds::zero()) expires = DefaultPresignExpiry;

  const base::Result<Endpoint> ep = parseEndpoint(client_->baseEndpoint());
  if (!ep) return base::fail(ep.error());

  sigv4::Request req;
  req.host = ep->signedHost;
  // Path style: the bucket is the first segment after the endpoint's own path. The same encoded
  // path goes into the link and into the signature (S3 does not encode it twice).
  req.canonicalURI = ep->path + "/" + sigv4::uriEncode(bucket, false) + "/" + sigv4::uriEncode(key, true);
  req.query = {{"x-id", "GetObject"}};
  req.region = client_->region();
  req.service = "s3";
  req.time = client_->now();
  req.expiresSeconds = expires.count();

  const base::Result<sigv4::Presigned> signed_ = client_->signer().presign(req);
  if (!signed_) return base::fail(signed_.error());
  return ep->scheme + "://" + ep->authority + req.canonicalURI + "?" + signed_->query;
}

}  // namespace r2::s3
