#pragma once
// Presigned download links for generation media in object storage. Two buckets share one
// endpoint, each reached with its own key pair: the permanent bucket through the shared pair
// (preferred) and the transient bucket through the transient pair (fall-back).
//
// Making a link is pure computation; nothing checks that the object exists. A Client is never
// changed after NewClient, so any number of threads may use it at once.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/scope.h"
#include "r2/s3.h"

namespace r2 {

using Clock = s3::Clock;

// Lifetime of media links.
inline constexpr std::chrono::seconds MediaURLExpiry = std::chrono::minutes(30);

class Client {
 public:
  // Link for a GET of objectKey, valid for expiresIn: the permanent bucket when the shared pair
  // is configured and signing for it works, else the transient bucket.
  // Errors: "failed to presign GetObject: <cause>", "no R2 client available".
  base::Result<std::string> GenerateDownloadURL(const base::Scope& ctx, std::string_view objectKey,
                                                std::chrono::seconds expiresIn) const;

  // Link for the media of one generation: key procgenID + ".mp4" when mediaType is exactly
  // "video", else procgenID + ".webp"; valid for MediaURLExpiry.
  base::Result<std::string> GenerateMediaURL(const base::Scope& ctx, std::string_view procgenID,
                                             std::string_view mediaType) const;

 private:
  friend base::Result<std::shared_ptr<const Client>> NewClient(
      std::string_view endpoint, std::string_view transientBucket, std::string_view permanentBucket,
      std::string_view accessKeyID, std::string_view accessKeySecret, std::string_view sharedKeyID,
      std::string_view sharedKeySecret, const Clock& now);

  Client() = default;

  std::shared_ptr<const s3::S3Client> transientClient;
  std::shared_ptr<const s3::Presigner> transientPresign;
  std::shared_ptr<const s3::S3Client> sharedClient;
  std::shared_ptr<const s3::Presigner> sharedPresign;
  std::string transientBucket;
  std::string permanentBucket;
};

// A pair counts only when both its id and its secret are non-empty; at least one pair must.
// Errors: "no R2 credentials configured", "failed to load transient AWS config: <cause>",
// "failed to load shared AWS config: <cause>". The endpoint is checked when a link is made.
// `now` supplies the signing time (the real UTC clock when empty).
base::Result<std::shared_ptr<const Client>> NewClient(
    std::string_view endpoint, std::string_view transientBucket, std::string_view permanentBucket,
    std::string_view accessKeyID, std::string_view accessKeySecret, std::string_view sharedKeyID,
    std::string_view sharedKeySecret, const Clock& now = nullptr);

}  // namespace r2
