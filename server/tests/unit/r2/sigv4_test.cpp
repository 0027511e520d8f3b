#include "r2/sigv4.h"

#include <gtest/gtest.h>

namespace r2::sigv4 {
namespace {

using namespace std::chrono;

// The presigned-URL example of the S3 documentation ("Authenticating Requests: Using Query
// Parameters"): virtual-hosted bucket, no x-id parameter, us-east-1, valid for one day.
TEST(Sigv4, ReproducesTheS3DocumentationExample) {
  const base::Result<Signer> signer =
      Signer::New("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  ASSERT_TRUE(signer) << signer.error().text();
  Request req;
  req.host = "examplebucket.s3.amazonaws.com";
  req.canonicalURI = "/test.txt";
  req.region = "us-east-1";
  req.service = "s3";
  req.time = sys_days{2013y / 5 / 24};
  req.expiresSeconds = 86400;

  const base::Result<Presigned> got = signer->presign(req);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(
      got->canonicalRequest,
      "GET\n/test.txt\n"
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
      "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host\n"
      "host:examplebucket.s3.amazonaws.com\n\nhost\nUNSIGNED-PAYLOAD");
  EXPECT_EQ(got->stringToSign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "3bfa292879f6447bbcda7001decf97f4a54dc650c8942174ae0a9121cf58ad04");
  EXPECT_EQ(got->signature, "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  EXPECT_EQ(
      got->query,
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
      "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
      "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(Sigv4, ExtraParametersJoinTheSortedQueryAndChangeTheSignature) {
  const base::Result<Signer> signer = Signer::New("ID", "secret");
  ASSERT_TRUE(signer);
  Request req;
  req.host = "h";
  req.canonicalURI = "";  // an empty path is signed as "/"
  req.region = "auto";
  req.service = "s3";
  req.time = sys_days{2025y / 3 / 7};
  req.expiresSeconds = 60;
  const base::Result<Presigned> plain = signer->presign(req);
  req.query = {{"x-id", "GetObject"}, {"a b", "c/d"}};
  const base::Result<Presigned> extra = signer->presign(req);
  ASSERT_TRUE(plain && extra);
  EXPECT_TRUE(plain->canonicalRequest.starts_with("GET\n/\n"));
  // Byte order: "X-Amz-*" (upper-case X) before "a%20b" and "x-id"; values encode "/" too.
  EXPECT_TRUE(extra->query.starts_with("X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=ID%2F20250307%2F"));
  EXPECT_NE(extra->query.find("X-Amz-SignedHeaders=host&a%20b=c%2Fd&x-id=GetObject&X-Amz-Signature="),
            std::string::npos)
      << extra->query;
  EXPECT_NE(plain->signature, extra->signature);
  EXPECT_EQ(extra->signature.size(), 64u);

  req.host.clear();
  EXPECT_FALSE(signer->presign(req));
}

TEST(Sigv4, UriEncodeKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in;
    bool keepSlash;
    std::string want;
  };
  const Case cases[] = {
      {"AZaz09-_.~", false, "AZaz09-_.~"},
      {"a b+c", true, "a%20b%2Bc"},
      {"dir/file", true, "dir/file"},
      {"dir/file", false, "dir%2Ffile"},
      {"50%", true, "50%25"},      // a percent sign is data, encoded once
      {"a%20b", true, "a%2520b"},  // no decoding of what looks encoded
      {"\u00fc\u20ac", true, "%C3%BC%E2%82%AC"},
      {"*!'()=&?#:@,;$", true, "%2A%21%27%28%29%3D%26%3F%23%3A%40%2C%3B%24"},
      {std::string("\x00\x7f\xff", 3), true, "%00%7F%FF"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(uriEncode(c.in, c.keepSlash), c.want) << c.in;
}

TEST(Sigv4, AmzDateIsUtcBasicFormat) {
  EXPECT_EQ(amzDate(sys_days{2013y / 5 / 24}), "20130524T000000Z");
  EXPECT_EQ(amzDate(sys_days{2024y / 2 / 29} + 23h + 59min + 59s), "20240229T235959Z");
  EXPECT_EQ(amzDate(sys_seconds{seconds{0}}), "19700101T000000Z");
}

}  // namespace
}  // namespace r2::sigv4
