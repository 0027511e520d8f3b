#include "r2/client.h"

#include <utility>

namespace r2 {

namespace {

// Storage region used for signing; the account's endpoint decides where data lives.
constexpr std::string_view kRegion = "auto";

struct Pair {
  std::shared_ptr<const s3::S3Client> client;
  std::shared_ptr<const s3::Presigner> presign;
};

base::Result<Pair> makePair(std::string_view endpoint, std::string_view id, std::string_view secret,
                            const Clock& now) {
  base::Result<sigv4::Signer> signer = sigv4::Signer::New(std::string(id), std::string(secret));
  if (!signer) return base::fail(signer.error());
  Pair p;
  p.client = std::make_shared<const s3::S3Client>(std::move(*signer), std::string(endpoint),
                                                  std::string(kRegion), now);
  p.presign = std::make_shared<const s3::Presigner>(p.client);
  return p;
}

}  // namespace

base::Result<std::shared_ptr<const Client>> NewClient(
    std::string_view endpoint, std::string_view transientBucket, std::string_view permanentBucket,
    std::string_view accessKeyID, std::string_view accessKeySecret, std::string_view sharedKeyID,
    std::string_view sharedKeySecret, const Clock& now) {
  Client c;
  c.transientBucket = std::string(transientBucket);
  c.permanentBucket = std::string(permanentBucket);
  // A pair with only one half set is skipped silently.
  if (!accessKeyID.empty() && !accessKeySecret.empty()) {
    base::Result<Pair> p = makePair(endpoint, accessKeyID, accessKeySecret, now);
    if (!p) return base::fail(base::Error::wrap("failed to load transient AWS config", p.error()));
    c.transientClient = std::move(p->client);
    c.transientPresign = std::move(p->presign);
  }
  if (!sharedKeyID.empty() && !sharedKeySecret.empty()) {
    base::Result<Pair> p = makePair(endpoint, sharedKeyID, sharedKeySecret, now);
    if (!p) return base::fail(base::Error::wrap("failed to load shared AWS config", p.error()));
    c.sharedClient = std::move(p->client);
    c.sharedPresign = std::move(p->presign);
  }
  if (!c.transientClient && !c.sharedClient) return base::fail("no R2 credentials configured");
  return std::make_shared<const Client>(std::move(c));
}

// Presigning needs no network, so the scope has nothing to cut short; it is taken so that
// callers treat this like any other call made on behalf of a request.
base::Result<std::string> Client::GenerateDownloadURL(const base::Scope& /*ctx*/, std::string_view objectKey,
                                                      std::chrono::seconds expiresIn) const {
  if (sharedPresign) {
    base::Result<std::string> url = sharedPresign->PresignGetObject(permanentBucket, objectKey, expiresIn);
    if (url) return url;
    // The permanent bucket is only preferred; its failure leaves the transient one to try.
  }
  if (transientPresign) {
    base::Result<std::string> url = transientPresign->PresignGetObject(transientBucket, objectKey, expiresIn);
    if (url) return url;
    return base::fail(base::Error::wrap("failed to presign GetObject", url.error()));
  }
  return base::fail("no R2 client available");
}

base::Result<std::string> Client::GenerateMediaURL(const base::Scope& ctx, std::string_view procgenID,
                                                   std::string_view mediaType) const {
  const std::string_view ext = mediaType == "video" ? ".mp4" : ".webp";
  return GenerateDownloadURL(ctx, std::string(procgenID) + std::string(ext), MediaURLExpiry);
}

}  // namespace r2
