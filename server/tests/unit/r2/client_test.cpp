#include "r2/client.h"

#include <gtest/gtest.h>

#include <string>

#include "r2/sigv4.h"

namespace r2 {
namespace {

using namespace std::chrono;

const system_clock::time_point kNow = sys_days{2025y / 3 / 7} + 14h + 5min + 9s + 700ms;
const Clock kClock = [] { return kNow; };

constexpr std::string_view kEndpoint = "https://acct.r2.example.com";
constexpr std::string_view kTransientSecret = "transient-secret";
constexpr std::string_view kSharedSecret = "test/Secret+Key=";

std::shared_ptr<const Client> mustClient(std::string_view endpoint, std::string_view id,
                                         std::string_view secret, std::string_view sharedID,
                                         std::string_view sharedSecret) {
  auto c =
      NewClient(endpoint, "tessel-transient", "tessel-permanent", id, secret, sharedID, sharedSecret, kClock);
  EXPECT_TRUE(c) << c.error().text();
  return c ? *c : nullptr;
}

std::string pathOf(const std::string& url) {
  const std::size_t start = url.find('/', url.find("://") + 3);
  return url.substr(start, url.find('?') - start);
}

// Expected links below were computed independently of this code, with Python's hashlib, hmac
// and urllib.parse.quote following the published Signature Version 4 steps (canonical request,
// string to sign, derived key); the same script reproduces the S3 documentation's example
// signature aeeed9bb...d404.
TEST(R2Client, PathStyleLinkMatchesIndependentComputation) {
  auto c =
      mustClient("http://127.0.0.1:9000/r2/", "TRANSIENTID", kTransientSecret, "TESTKEYID", kSharedSecret);
  ASSERT_TRUE(c);
  const auto url = c->GenerateDownloadURL(base::Scope::root(), "gen 1+\u00fc/\u00e4~x*.webp", minutes(30));
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(
      *url,
      "http://127.0.0.1:9000/r2/tessel-permanent/gen%201%2B%C3%BC/%C3%A4~x%2A.webp"
      "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=TESTKEYID%2F20250307%2Fauto%2Fs3%2Faws4_request"
      "&X-Amz-Date=20250307T140509Z&X-Amz-Expires=1800&X-Amz-SignedHeaders=host&x-id=GetObject"
      "&X-Amz-Signature=54e27d5459bd06c965b7c1ebf421efd2f08afc60cbb8bbf9034fbf6dafac4e14");
  EXPECT_EQ(url->find(kSharedSecret), std::string::npos);
}

TEST(R2Client, MediaLinkForTheTransientBucketMatchesIndependentComputation) {
  auto c = mustClient(kEndpoint, "TRANSIENTID", kTransientSecret, "", "");
  ASSERT_TRUE(c);
  const auto url = c->GenerateMediaURL(base::Scope::root(), "abc-123", "video");
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(
      *url,
      "https://acct.r2.example.com/tessel-transient/abc-123.mp4"
      "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=TRANSIENTID%2F20250307%2Fauto%2Fs3%2Faws4_request"
      "&X-Amz-Date=20250307T140509Z&X-Amz-Expires=1800&X-Amz-SignedHeaders=host&x-id=GetObject"
      "&X-Amz-Signature=883cf12798263702c3604d81808d2304a79e01fda633dada33b63d576c8cda4e");
}

TEST(R2Client, BucketFollowsTheConfiguredKeyPairs) {
  struct Case {
    const char* name;
    std::string_view id, secret, sharedID, sharedSecret;
    const char* bucket;
    const char* keyID;
  };
  const Case cases[] = {
      {"only transient", "TID", kTransientSecret, "", "", "tessel-transient", "TID"},
      {"only shared", "", "", "SID", kSharedSecret, "tessel-permanent", "SID"},
      {"both", "TID", kTransientSecret, "SID", kSharedSecret, "tessel-permanent", "SID"},
      {"shared half, transient whole", "TID", kTransientSecret, "SID", "", "tessel-transient", "TID"},
      {"transient half, shared whole", "", kTransientSecret, "SID", kSharedSecret, "tessel-permanent", "SID"},
  };
  for (const auto& c : cases) {
    auto client = mustClient(kEndpoint, c.id, c.secret, c.sharedID, c.sharedSecret);
    ASSERT_TRUE(client) << c.name;
    const auto url = client->GenerateMediaURL(base::Scope::root(), "gen-1", "image");
    ASSERT_TRUE(url) << c.name << ": " << url.error().text();
    EXPECT_EQ(pathOf(*url), std::string("/") + c.bucket + "/gen-1.webp") << c.name;
    EXPECT_NE(
        url->find(std::string("X-Amz-Credential=") + c.keyID + "%2F20250307%2Fauto%2Fs3%2Faws4_request"),
        std::string::npos)
        << c.name;
  }
}

TEST(R2Client, IncompletePairsMeanNoCredentials) {
  struct Case {
    std::string_view id, secret, sharedID, sharedSecret;
  };
  const Case cases[] = {
      {"", "", "", ""},    {"TID", "", "", ""},         {"", kTransientSecret, "", ""},
      {"", "", "SID", ""}, {"", "", "", kSharedSecret}, {"TID", "", "", kSharedSecret},
  };
  for (const auto& c : cases) {
    auto client = NewClient(kEndpoint, "t", "p", c.id, c.secret, c.sharedID, c.sharedSecret, kClock);
    ASSERT_FALSE(client) << c.id << "/" << c.sharedID;
    EXPECT_EQ(client.error().text(), "no R2 credentials configured");
  }
}

TEST(R2Client, MediaKeyExtensionAndExpiry) {
  auto c = mustClient(kEndpoint, "", "", "SID", kSharedSecret);
  ASSERT_TRUE(c);
  struct Case {
    const char* type;
    const char* path;
  };
  const Case cases[] = {
      {"video", "/tessel-permanent/job-7.mp4"},   {"image", "/tessel-permanent/job-7.webp"},
      {"Video", "/tessel-permanent/job-7.webp"},  {"VIDEO", "/tessel-permanent/job-7.webp"},
      {"video ", "/tessel-permanent/job-7.webp"}, {"", "/tessel-permanent/job-7.webp"},
  };
  for (const auto& tc : cases) {
    const auto url = c->GenerateMediaURL(base::Scope::root(), "job-7", tc.type);
    ASSERT_TRUE(url) << tc.type;
    EXPECT_EQ(pathOf(*url), tc.path) << tc.type;
    EXPECT_NE(url->find("&X-Amz-Expires=1800&"), std::string::npos) << *url;
  }
}

TEST(R2Client, ExpiryIsPassedThroughWithZeroMeaningTheDefault) {
  auto c = mustClient(kEndpoint, "TID", kTransientSecret, "", "");
  ASSERT_TRUE(c);
  const auto week = c->GenerateDownloadURL(base::Scope::root(), "k", hours(24 * 7));
  const auto zero = c->GenerateDownloadURL(base::Scope::root(), "k", seconds(0));
  ASSERT_TRUE(week && zero);
  EXPECT_NE(week->find("&X-Amz-Expires=604800&"), std::string::npos);
  EXPECT_NE(zero->find("&X-Amz-Expires=900&"), std::string::npos);
  const auto negative = c->GenerateDownloadURL(base::Scope::root(), "k", seconds(-1));
  ASSERT_FALSE(negative);
  EXPECT_TRUE(negative.error().text().starts_with("failed to presign GetObject: "))
      << negative.error().text();
}

TEST(R2Client, DefaultPortIsLeftOutOfTheSignedHost) {
  auto sign = [](std::string_view endpoint) {
    auto c = mustClient(endpoint, "TID", kTransientSecret, "", "");
    auto url = c->GenerateDownloadURL(base::Scope::root(), "k.webp", minutes(30));
    EXPECT_TRUE(url) << endpoint;
    return url ? url->substr(url->find("X-Amz-Signature=")) : std::string();
  };
  EXPECT_EQ(sign("https://acct.example.com"), sign("https://acct.example.com:443"));
  EXPECT_EQ(sign("HTTPS://acct.example.com/"), sign("https://acct.example.com:443"));
  EXPECT_EQ(sign("http://acct.example.com"), sign("http://acct.example.com:80"));
  EXPECT_NE(sign("https://acct.example.com"), sign("https://acct.example.com:8443"));
  EXPECT_NE(sign("https://acct.example.com"), sign("http://acct.example.com:443"));
  EXPECT_NE(sign("https://acct.example.com"), sign("https://acct.example.com/base"));
}

TEST(R2Client, LinksForUnusualKeys) {
  auto c = mustClient(kEndpoint, "TID", kTransientSecret, "", "");
  ASSERT_TRUE(c);
  struct Case {
    const char* key;
    const char* path;
  };
  const Case cases[] = {
      {"does-not-exist-anywhere.webp", "/tessel-transient/does-not-exist-anywhere.webp"},
      {"a b+c.webp", "/tessel-transient/a%20b%2Bc.webp"},
      {"dir/sub/f.mp4", "/tessel-transient/dir/sub/f.mp4"},
      {"/lead", "/tessel-transient//lead"},
      {"\u65e5\u672c.webp", "/tessel-transient/%E6%97%A5%E6%9C%AC.webp"},
      {"q?x=1#f", "/tessel-transient/q%3Fx%3D1%23f"},
  };
  for (const auto& tc : cases) {
    const auto url = c->GenerateDownloadURL(base::Scope::root(), tc.key, minutes(30));
    ASSERT_TRUE(url) << tc.key;
    EXPECT_EQ(pathOf(*url), tc.path);
  }
  // An empty key would sign a listing of the whole bucket.
  const auto empty = c->GenerateDownloadURL(base::Scope::root(), "", minutes(30));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "failed to presign GetObject: object key is empty");
}

TEST(R2Client, BadEndpointFailsPresigningWithoutLeakingSecrets) {
  const char* endpoints[] = {
      "",
      "acct.r2.example.com",
      "ftp://acct.r2.example.com",
      "https://",
      "https:///bucket",
      "https://acct.example.com:port",
      "https://key:"
      "transient-secret"
      "@acct.example.com",
      "https://acct.example.com/?q=1",
      "https://acct example.com",
      "https://[::1",
  };
  for (const char* ep : endpoints) {
    auto transientOnly = mustClient(ep, "TID", kTransientSecret, "", "");
    ASSERT_TRUE(transientOnly) << ep;
    const auto err = transientOnly->GenerateMediaURL(base::Scope::root(), "g", "image");
    ASSERT_FALSE(err) << ep;
    EXPECT_TRUE(err.error().text().starts_with("failed to presign GetObject: ")) << err.error().text();
    ASSERT_NE(err.error().cause(), nullptr);
    EXPECT_TRUE(err.error().text().ends_with(err.error().cause()->text()));
    EXPECT_FALSE(err.error().contains(kTransientSecret)) << err.error().text();

    // The shared pair fails too; its error is dropped and the transient error is reported.
    auto both = mustClient(ep, "TID", kTransientSecret, "SID", kSharedSecret);
    const auto bothErr = both->GenerateMediaURL(base::Scope::root(), "g", "image");
    ASSERT_FALSE(bothErr) << ep;
    EXPECT_EQ(bothErr.error().text(), err.error().text());

    // With no transient pair to fall back on there is nothing left to try.
    auto sharedOnly = mustClient(ep, "", "", "SID", kSharedSecret);
    const auto sharedErr = sharedOnly->GenerateMediaURL(base::Scope::root(), "g", "image");
    ASSERT_FALSE(sharedErr) << ep;
    EXPECT_EQ(sharedErr.error().text(), "no R2 client available");
  }
}

TEST(R2Client, IPv6EndpointWithPort) {
  auto c = mustClient("http://[::1]:9000", "TID", kTransientSecret, "", "");
  const auto url = c->GenerateDownloadURL(base::Scope::root(), "k", minutes(1));
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_TRUE(url->starts_with("http://[::1]:9000/tessel-transient/k?X-Amz-Algorithm=")) << *url;
}

TEST(R2Client, RealClockByDefault) {
  auto c = NewClient(kEndpoint, "t", "p", "TID", kTransientSecret, "", "");
  ASSERT_TRUE(c);
  const std::string before = sigv4::amzDate(floor<seconds>(system_clock::now()));
  const auto url = (*c)->GenerateDownloadURL(base::Scope::root(), "k", minutes(1));
  const std::string after = sigv4::amzDate(floor<seconds>(system_clock::now()));
  ASSERT_TRUE(url);
  const std::size_t at = url->find("X-Amz-Date=");
  ASSERT_NE(at, std::string::npos);
  const std::string stamp = url->substr(at + 11, 16);
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
}

}  // namespace
}  // namespace r2
