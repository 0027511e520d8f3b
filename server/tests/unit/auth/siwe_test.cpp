// The sign-in message grammar: the published example, every optional part, and a table of
// texts that break one rule each.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/siwe.h"

namespace auth {
namespace {

// The example of the sign-in standard, with the address written in checksum case (its own
// example spells it in lower case, which this service refuses).
const std::string kExample =
    "service.org wants you to sign in with your Ethereum account:\n"
    "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2\n"
    "\n"
    "I accept the ServiceOrg Terms of Service: https://service.org/tos\n"
    "\n"
    "URI: https://service.org/login\n"
    "Version: 1\n"
    "Chain ID: 1\n"
    "Nonce: 32891756\n"
    "Issued At: 2021-09-30T16:25:24Z\n"
    "Resources:\n"
    "- ipfs://bafybeiemxf5abjwjbikoz4mc3a3dla6ual3jsgpdr4cjr3oz3evfyavhwq/\n"
    "- https://example.com/my-web2-claim.json";

// Replaces the first match only; an absent pattern is reported as a failure and the text comes
// back unchanged, so a mistyped case cannot pass unnoticed.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(SiweParse, ReadsThePublishedExample) {
  auto m = parseSiweMessage(kExample);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->scheme, "");
  EXPECT_EQ(m->domain, "service.org");
  EXPECT_EQ(m->address, "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2");
  EXPECT_EQ(m->statement, "I accept the ServiceOrg Terms of Service: https://service.org/tos");
  EXPECT_EQ(m->uri, "https://service.org/login");
  EXPECT_EQ(m->version, "1");
  EXPECT_EQ(m->chainId, "1");
  EXPECT_EQ(m->nonce, "32891756");
  // 2021-09-30T16:25:24Z as milliseconds since 1970.
  EXPECT_EQ(m->issuedAtMs, 1633019124000);
  EXPECT_FALSE(m->expirationTimeMs);
  EXPECT_FALSE(m->notBeforeMs);
  EXPECT_FALSE(m->requestId);
  // A "Resources:" line with items gives a present list in their order.
  ASSERT_TRUE(m->resources);
  EXPECT_EQ(*m->resources,
            (std::vector<std::string>{"ipfs://bafybeiemxf5abjwjbikoz4mc3a3dla6ual3jsgpdr4cjr3oz3evfyavhwq/",
                                      "https://example.com/my-web2-claim.json"}));
}

TEST(SiweParse, ReadsEveryOptionalPartAndTheirAbsence) {
  // Two blank lines after the address mean no statement; the timestamps use a leap second, a
  // six-digit fraction, a +01:30 offset and lower-case t and z.
  const std::string full =
      "https://localhost:4000 wants you to sign in with your Ethereum account:\n"
      "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed\n"
      "\n"
      "\n"
      "URI: http://[::1]:4000/path?q=1#top\n"
      "Version: 1\n"
      "Chain ID: 137\n"
      "Nonce: abcDEF12345678xyz\n"
      "Issued At: 2024-02-29T23:59:60.123456+01:30\n"
      "Expiration Time: 2024-03-01T00:00:00Z\n"
      "Not Before: 2024-02-29t12:00:00.5z\n"
      "Request ID: req-1:@%20\n"
      "Resources:";
  auto m = parseSiweMessage(full);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->scheme, "https");
  EXPECT_EQ(m->domain, "localhost:4000");
  // No statement line gives an absent statement.
  EXPECT_FALSE(m->statement);
  EXPECT_EQ(m->uri, "http://[::1]:4000/path?q=1#top");
  EXPECT_EQ(m->chainId, "137");
  // 2024-02-29T23:59:60.123+01:30 is 22:29:60.123 UTC.
  EXPECT_EQ(m->issuedAtMs, (1709164800LL + 22 * 3600 + 29 * 60 + 60) * 1000 + 123);
  // 1709251200 s is 2024-03-01T00:00:00Z.
  EXPECT_EQ(m->expirationTimeMs, 1709251200000LL);
  // ".5" is 500 ms, and the lower-case t and z are accepted.
  EXPECT_EQ(m->notBeforeMs, (1709164800LL + 12 * 3600) * 1000 + 500);
  // The request ID keeps ':', '@' and '%' as written.
  EXPECT_EQ(m->requestId, "req-1:@%20");
  ASSERT_TRUE(m->resources);
  // "Resources:" with no items is a present but empty list, unlike an absent one.
  EXPECT_TRUE(m->resources->empty());

  // Without the optional lines the message ends after Issued At.
  auto bare = parseSiweMessage(full.substr(0, full.find("\nExpiration Time")));
  ASSERT_TRUE(bare.has_value()) << bare.error().text();
  EXPECT_FALSE(bare->expirationTimeMs || bare->notBeforeMs || bare->requestId || bare->resources);
  // Any subset keeps the order: Not Before alone, Request ID alone.
  EXPECT_TRUE(parseSiweMessage(replaced(full, "Expiration Time: 2024-03-01T00:00:00Z\n", "")).has_value());
  EXPECT_TRUE(parseSiweMessage(replaced(replaced(full, "Expiration Time: 2024-03-01T00:00:00Z\n", ""),
                                        "Not Before: 2024-02-29t12:00:00.5z\n", ""))
                  .has_value());
}

TEST(SiweParse, RefusesEveryBrokenRule) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text breaks one rule: a trailing line feed, carriage returns, changed or re-cased header
  // words, address case, blank-line counts, statement characters, URI and field syntax, field
  // order and trailing lines are all exact.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"trailing line feed", kExample + "\n"},
      {"carriage returns", replaced(kExample, "\nVersion: 1\n", "\r\nVersion: 1\r\n")},
      {"other header words", replaced(kExample, "wants you to sign in", "wants you to log in")},
      {"header in other case", replaced(kExample, "Ethereum account", "ethereum account")},
      {"empty domain", replaced(kExample, "service.org wants", " wants")},
      {"domain with a path", replaced(kExample, "service.org wants", "service.org/x wants")},
      {"domain port not digits", replaced(kExample, "service.org wants", "service.org:http wants")},
      {"scheme starting with a digit", replaced(kExample, "service.org wants", "1http://service.org wants")},
      {"lower-case address", replaced(kExample, "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2",
                                      "0x2ba1a8e1be2b4e75fb6f95f84ca71cac8ff79e2b")},
      {"wrong checksum case", replaced(kExample, "0xC02aaA39", "0xc02aaA39")},
      {"short address", replaced(kExample, "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2\n",
                                 "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc\n")},
      {"address without 0x", replaced(kExample, "0xC02aaA39", "00C02aaA39")},
      {"missing blank line after address", replaced(kExample, "Cc2\n\nI accept", "Cc2\nI accept")},
      {"extra blank line after statement", replaced(kExample, "tos\n\nURI", "tos\n\n\nURI")},
      {"extra blank line before the fields end", replaced(kExample, "Version: 1\n", "Version: 1\n\n")},
      {"statement with a line feed", replaced(kExample, "I accept the", "I accept\nthe")},
      {"statement with a quote", replaced(kExample, "I accept the", "I \"accept\" the")},
      {"statement with a percent", replaced(kExample, "I accept the", "I accept 100% the")},
      {"missing URI line", replaced(kExample, "URI: https://service.org/login\n", "")},
      {"relative URI", replaced(kExample, "URI: https://service.org/login", "URI: /login")},
      {"URI with a space",
       replaced(kExample, "URI: https://service.org/login", "URI: https://service.org/a b")},
      {"URI with a bad escape",
       replaced(kExample, "URI: https://service.org/login", "URI: https://service.org/%zz")},
      {"URI with a bad IPv6 host",
       replaced(kExample, "URI: https://service.org/login", "URI: https://[::g]/")},
      {"wrong version", replaced(kExample, "Version: 1", "Version: 2")},
      {"missing version line", replaced(kExample, "Version: 1\n", "")},
      {"version in lower case", replaced(kExample, "Version: 1", "version: 1")},
      {"chain ID not digits", replaced(kExample, "Chain ID: 1", "Chain ID: 0x1")},
      {"empty chain ID", replaced(kExample, "Chain ID: 1", "Chain ID: ")},
      {"fields out of order",
       replaced(kExample, "Chain ID: 1\nNonce: 32891756", "Nonce: 32891756\nChain ID: 1")},
      {"nonce too short", replaced(kExample, "Nonce: 32891756", "Nonce: 3289175")},
      {"nonce with a dash", replaced(kExample, "Nonce: 32891756", "Nonce: 3289-1756")},
      {"missing Issued At", replaced(kExample, "Issued At: 2021-09-30T16:25:24Z\n", "")},
      {"Issued At without offset", replaced(kExample, "16:25:24Z", "16:25:24")},
      {"Issued At with a space", replaced(kExample, "2021-09-30T16:25:24Z", "2021-09-30 16:25:24Z")},
      {"Issued At on 31 September", replaced(kExample, "2021-09-30T", "2021-09-31T")},
      {"Issued At at hour 24", replaced(kExample, "T16:25:24Z", "T24:00:00Z")},
      {"Issued At with an empty fraction", replaced(kExample, "16:25:24Z", "16:25:24.Z")},
      {"Expiration Time malformed",
       replaced(kExample, "Z\nResources:", "Z\nExpiration Time: soon\nResources:")},
      {"optional lines out of order",
       replaced(kExample, "Z\nResources:",
                "Z\nNot Before: 2021-09-30T16:25:24Z\nExpiration Time: 2021-10-30T16:25:24Z\nResources:")},
      {"Request ID with a space", replaced(kExample, "Z\nResources:", "Z\nRequest ID: a b\nResources:")},
      {"resource without dash", replaced(kExample, "- https://example.com", "https://example.com")},
      {"resource not a URI", replaced(kExample, "- https://example.com/my-web2-claim.json", "- example")},
      {"unknown line at the end", kExample + "\nColor: blue"},
  };
  // Only refusal is checked here; the cause is not compared.
  for (const Case& c : cases) {
    auto m = parseSiweMessage(c.text);
    EXPECT_FALSE(m.has_value()) << c.name;
  }
}

TEST(SiweParse, ChecksRfc3339DatesExactly) {
  // Results are milliseconds since 1970; an offset is subtracted, so 01:00+01:00 and 23:00-01:00
  // of the day before both give 0.
  EXPECT_EQ(parseRfc3339("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parseRfc3339("1970-01-01T01:00:00+01:00"), 0);
  EXPECT_EQ(parseRfc3339("1969-12-31T23:00:00-01:00"), 0);
  // Fractions past three digits are cut, not rounded: .9999 gives 999.
  EXPECT_EQ(parseRfc3339("2000-02-29T00:00:00.9999Z"), 951782400999);
  EXPECT_EQ(parseRfc3339("2000-02-29T00:00:00.1z"), 951782400100);
  // Refused: 2100-02-29 (a century year not divisible by 400), months 13 and 0, minute 60, second
  // 61 (60 is allowed), offset hour 24, an offset without a colon, a two-digit year, a doubled Z,
  // a one-digit month, an empty fraction and empty text.
  for (const char* bad :
       {"2100-02-29T00:00:00Z", "2021-13-01T00:00:00Z", "2021-00-01T00:00:00Z", "2021-01-01T00:60:00Z",
        "2021-01-01T00:00:61Z", "2021-01-01T00:00:00+24:00", "2021-01-01T00:00:00+0100", "21-01-01T00:00:00Z",
        "2021-01-01T00:00:00ZZ", "2021-1-01T00:00:00Z", "2021-01-01T00:00:00.Z", ""})
    EXPECT_FALSE(parseRfc3339(bad)) << bad;
}

TEST(SiweParse, KnowsUriSyntax) {
  for (const char* good : {"https://service.org/login", "urn:isbn:0451450523", "did:pkh:eip155:1:0xabc",
                           "ipfs://bafy/", "http://user:pw@[v7.x:y]:80/a/b?c=d/e?#f", "mailto:a@b.example",
                           "http://192.0.2.1:8080", "http:", "file:///etc/hosts", "a+b.c-d:x%41"})
    EXPECT_TRUE(isUri(good)) << good;
  // Refused: empty text, no scheme, a scheme starting with a digit, a blank, an unclosed bracket,
  // a non-digit port, a short escape, angle brackets, two '@' and two '#'.
  for (const char* bad : {"", "//service.org", "1http://x", "http://x y", "http://[::1", "http://x:8o/",
                          "http://x/%4", "http://x/<a>", "http://a@b@c/", "http://x/#a#b"})
    EXPECT_FALSE(isUri(bad)) << bad;
}

}  // namespace
}  // namespace auth
