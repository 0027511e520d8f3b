#pragma once
// AWS Signature Version 4, query-string form (presigned links), on Crypto++'s SHA-256 and
// HMAC-SHA256. Pure computation: no network, no clock of its own (the caller passes the time).
//
// A presigned request signs exactly one header, host, and leaves the payload unsigned
// ("UNSIGNED-PAYLOAD"), which is what a plain browser GET of the link can satisfy.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace r2::sigv4 {

// Percent-encodes every byte except A-Z a-z 0-9 - _ . ~ (and "/" when keepSlash), as %XX
// with upper-case hex digits. This is the encoding S3 expects in canonical requests.
std::string uriEncode(std::string_view s, bool keepSlash);

// "20130524T000000Z".
std::string amzDate(std::chrono::sys_seconds t);

struct Request {
  std::string method = "GET";
  std::string host;          // the Host header's value (port included when not the default)
  std::string canonicalURI;  // the path exactly as it appears in the link, already encoded
  // Parameters besides the X-Amz-* ones (for example {"x-id", "GetObject"}), not yet encoded.
  std::vector<std::pair<std::string, std::string>> query;
  std::string region;
  std::string service;
  std::chrono::sys_seconds time{};
  std::int64_t expiresSeconds = 0;
};

struct Presigned {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;  // lower-case hex
  // The link's query: the sorted canonical query followed by "&X-Amz-Signature=<signature>".
  std::string query;
};

// Holds one static key pair. A Signer is immutable, so any number of threads may use it at once.
class Signer {
 public:
  // Never fails today; the result type leaves room for key checks.
  static base::Result<Signer> New(std::string accessKeyID, std::string secretAccessKey);

  base::Result<Presigned> presign(const Request& req) const;

  const std::string& accessKeyID() const { return accessKeyID_; }

 private:
  Signer(std::string id, std::string secret) : accessKeyID_(std::move(id)), secret_(std::move(secret)) {}

  std::string signingKey(std::string_view date, const Request& req) const;

  std::string accessKeyID_;
  std::string secret_;  // never put into an error text or a log line
};

}  // namespace r2::sigv4
