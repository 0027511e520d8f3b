#pragma once
// The small S3 client this service needs: static credentials, a signing region, a base endpoint
// and path-style addressing (https://host/bucket/key), and a presigner that turns a GET of one
// object into a Signature Version 4 link. Nothing here talks to the network.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "r2/sigv4.h"

namespace r2::s3 {

// Source of the signing time; the real clock (UTC) unless a test injects its own.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Expiry used when a presign request asks for none (zero).
inline constexpr std::chrono::seconds DefaultPresignExpiry{900};

class S3Client {
 public:
  S3Client(sigv4::Signer signer, std::string baseEndpoint, std::string region, Clock now);

  const sigv4::Signer& signer() const { return signer_; }
  const std::string& baseEndpoint() const { return baseEndpoint_; }
  const std::string& region() const { return region_; }
  std::chrono::sys_seconds now() const;

 private:
  sigv4::Signer signer_;
  std::string baseEndpoint_;
  std::string region_;
  Clock now_;
};

class Presigner {
 public:
  explicit Presigner(std::shared_ptr<const S3Client> client) : client_(std::move(client)) {}

  // Link for a plain GET of bucket/key, valid for `expires` (zero means DefaultPresignExpiry).
  // Fails when the endpoint is not an absolute http(s) URL, when bucket or key is empty, or when
  // the expiry is negative.
  base::Result<std::string> PresignGetObject(std::string_view bucket, std::string_view key,
                                             std::chrono::seconds expires) const;

 private:
  std::shared_ptr<const S3Client> client_;
};

}  // namespace r2::s3
