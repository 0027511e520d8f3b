// Sign-in as a whole: nonces, session tokens, and the checks a signed message goes through,
// with messages signed by libsecp256k1 for test keys.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "auth/nonce.h"
#include "auth/session.h"
#include "auth/signin.h"
#include "support/test_signer.h"

namespace auth {
namespace {

// Every signer in these tests uses this 32-byte secret, so a token issued by one SessionSigner or
// SignIn verifies under any other built with it, while a different 32-byte secret refuses it.
const std::string kSecret(32, 'k');
constexpr std::int64_t kNowMs = 1765000000000;  // 2025-12-06T05:46:40Z

TEST(Nonces, AreLongRandomAndAlphanumeric) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string n = newNonce();
    EXPECT_EQ(n.size(), 24u);
    // The cast to unsigned char keeps std::isalnum defined for bytes above 127, which as plain
    // char could be negative.
    for (char c : n) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << n;
    seen.insert(n);
  }
  // 200 distinct values in the set means no nonce repeated across the 200 draws.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Nonces, AreUsableOnceWithinTheirTime) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock lambda captures `now` by reference, so each later `now +=` moves the store's time
  // forward without waiting.
  MemoryNonceStore store(100, [&] { return now; });
  auto a = store.issue(), b = store.issue();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(store.consume(*a));
  EXPECT_FALSE(store.consume(*a));  // used
  EXPECT_FALSE(store.consume("neverIssued12345"));
  // At exactly kNonceLifetime after issue the nonce is refused, so a nonce issued at t is usable
  // only while the clock is before t plus the lifetime.
  now += kNonceLifetime;  // b's time is up
  EXPECT_FALSE(store.consume(*b));
  auto c = store.issue();
  // One second short of the lifetime, so c is still inside its window and is accepted.
  now += kNonceLifetime - std::chrono::seconds(1);
  EXPECT_TRUE(store.consume(*c));
}

TEST(Nonces, PastCapacityTheOldestGo) {
  // With three slots and five nonces issued, the two oldest are evicted and the last three stay
  // consumable.
  MemoryNonceStore store(3);
  std::vector<std::string> issued;
  for (int i = 0; i < 5; ++i) issued.push_back(*store.issue());
  EXPECT_FALSE(store.consume(issued[0]));
  EXPECT_FALSE(store.consume(issued[1]));
  EXPECT_TRUE(store.consume(issued[2]));
  EXPECT_TRUE(store.consume(issued[4]));
}

TEST(SessionTokens, AreAcceptedOnlyIntactUnexpiredAndUnderTheirSecret) {
  SessionSigner signer(kSecret);
  // The record is the address and an expiry of 2000 in the same units as verify's second argument.
  const std::string token = signer.issue({"0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266", 2000});
  auto s = signer.verify(token, 1999);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->address, "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
  EXPECT_EQ(s->expiresAt, 2000);
  // A second signer with the same secret (another replica) accepts it.
  EXPECT_TRUE(SessionSigner(kSecret).verify(token, 1999).has_value());
  // At 2000 the token is refused, so expiry is exclusive: it is accepted only while now is below
  // expiresAt.
  EXPECT_EQ(signer.verify(token, 2000).error().text(), "token expired");
  EXPECT_EQ(SessionSigner(std::string(32, 'j')).verify(token, 1999).error().text(), "invalid token");
  // Any change: another address, a later end, a flipped MAC digit, a cut.
  std::string otherAddress = token;
  // The token text carries the address and the expiry between dots, so editing either without a
  // new MAC must be refused.
  otherAddress.replace(otherAddress.find("f39Fd"), 5, "f39Fe");
  std::string later = token;
  later.replace(later.find(".2000."), 6, ".9000.");
  std::string flipped = token;
  // Always changes the last character, where the MAC's final digit sits, whatever it was.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  // The cuts are one character short, empty, only the "v1." prefix, and the token without its
  // first three characters, each refused as an invalid token.
  for (const std::string& bad : {otherAddress, later, flipped, token.substr(0, token.size() - 1),
                                 std::string(), std::string("v1."), token.substr(3)})
    EXPECT_EQ(signer.verify(bad, 1999).error().text(), "invalid token") << bad;
}

// A message with every part this service looks at, for test keys.
struct Draft {
  std::string scheme;
  // Matches the domain the fixture's SignIn is built with, including the port.
  std::string domain = "gallery.example:8443";
  std::string address;
  std::string statement = "Sign in to the gallery.";
  std::string nonce;
  std::string issuedAt = "2025-12-06T05:45:00Z";
  // Empty expirationTime and notBefore leave their lines out of the text.
  std::string expirationTime;
  std::string notBefore;
  std::string uri = "https://gallery.example/";
  std::string chainId = "1";

  // Builds the message in the order the grammar requires; an empty statement drops only its own
  // line, leaving the blank lines around it.
  std::string text() const {
    std::string t = (scheme.empty() ? "" : scheme + "://") + domain +
                    " wants you to sign in with your Ethereum account:\n" + address + "\n\n";
    if (!statement.empty()) t += statement + "\n";
    t += "\nURI: " + uri + "\nVersion: 1\nChain ID: " + chainId + "\nNonce: " + nonce +
         "\nIssued At: " + issuedAt;
    if (!expirationTime.empty()) t += "\nExpiration Time: " + expirationTime;
    if (!notBefore.empty()) t += "\nNot Before: " + notBefore;
    return t;
  }
};

class SignInTest : public ::testing::Test {
 protected:
  // Shared with SignIn so tests can issue nonces themselves and see consumption.
  std::shared_ptr<MemoryNonceStore> nonces = std::make_shared<MemoryNonceStore>();
  // 3600 is the session length in seconds, added to the verification time divided by 1000.
  SignIn signIn{"gallery.example:8443", kSecret, 3600, nonces};
  std::string address = chain::test::addressOf(chain::test::kDevKey);

  // Each draft takes a fresh nonce from signIn, so each can be verified once on its own.
  Draft draft() {
    Draft d;
    d.address = address;
    d.nonce = *signIn.nonce();
    return d;
  }
};

TEST_F(SignInTest, AcceptsAGoodMessageOnceAndIssuesAToken) {
  const Draft d = draft();
  const std::string sig = chain::test::signPersonal(chain::test::kDevKey, d.text());
  // verify takes milliseconds, session takes seconds: 1765000000000 ms gives expiresAt 1765000000
  // + 3600 = 1765003600.
  auto in = signIn.verify(d.text(), sig, kNowMs);
  ASSERT_TRUE(in.has_value()) << in.error().text();
  EXPECT_EQ(in->address, address);
  EXPECT_EQ(in->expiresAt, kNowMs / 1000 + 3600);
  auto session = signIn.session(in->token, kNowMs / 1000);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->address, address);
  // The nonce is used up.
  EXPECT_EQ(signIn.verify(d.text(), sig, kNowMs).error().text(), "nonce expired or unknown");
}

TEST_F(SignInTest, ASessionEndsNoLaterThanTheMessage) {
  Draft d = draft();
  d.expirationTime = "2025-12-06T06:00:00.000Z";
  auto in = signIn.verify(d.text(), chain::test::signPersonal(chain::test::kDevKey, d.text()), kNowMs);
  ASSERT_TRUE(in.has_value()) << in.error().text();
  // 06:00:00Z is 800 s after now (05:46:40), so 1765000800 is earlier than now plus 3600 and caps
  // the session at the message's own expiry.
  EXPECT_EQ(in->expiresAt, 1765000800);
}

// An expiry equal to now is refused, a Not Before one second ahead is refused, and an Issued At
// 301 s ahead is refused while 300 s is accepted below.
TEST_F(SignInTest, NamesTheCauseOfEachRefusal) {
  struct Case {
    const char* name;
    std::function<void(Draft&)> edit;
    const char* error;
    // Defaults to the development key; only the signature case overrides it.
    const chain::test::Key* key = &chain::test::kDevKey;
  };
  const std::vector<Case> cases = {
      {"another domain", [](Draft& d) { d.domain = "evil.example:8443"; }, "domain mismatch"},
      {"another port", [](Draft& d) { d.domain = "gallery.example"; }, "domain mismatch"},
      {"expired", [](Draft& d) { d.expirationTime = "2025-12-06T05:46:40Z"; }, "message expired"},
      {"not yet valid", [](Draft& d) { d.notBefore = "2025-12-06T05:46:41Z"; }, "message not yet valid"},
      {"issued far ahead", [](Draft& d) { d.issuedAt = "2025-12-06T05:51:41Z"; },
       "message issued in the future"},
      {"nonce never issued", [](Draft& d) { d.nonce = "NeverIssued12345"; }, "nonce expired or unknown"},
      {"lower-case address", [](Draft& d) { d.address = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266"; },
       "invalid message"},
      {"signed by another key", [](Draft&) {}, "invalid signature", &chain::test::kOtherKey},
  };
  // Each case draws its own nonce, so no case depends on another's.
  for (const Case& c : cases) {
    Draft d = draft();
    c.edit(d);
    auto in = signIn.verify(d.text(), chain::test::signPersonal(*c.key, d.text()), kNowMs);
    ASSERT_FALSE(in.has_value()) << c.name;
    EXPECT_EQ(in.error().text(), c.error) << c.name;
  }
  // Issued five minutes ahead is still accepted (wallet clocks drift).
  Draft ahead = draft();
  // Exactly 300 s ahead of now, the edge of the accepted drift.
  ahead.issuedAt = "2025-12-06T05:51:40Z";
  EXPECT_TRUE(
      signIn.verify(ahead.text(), chain::test::signPersonal(chain::test::kDevKey, ahead.text()), kNowMs)
          .has_value());
}

TEST_F(SignInTest, AFailedAttemptLeavesTheNonceUsable) {
  Draft d = draft();
  const std::string signedText = d.text();
  const std::string sig = chain::test::signPersonal(chain::test::kDevKey, signedText);
  // The statement changed after signing: the signature names another key.
  Draft changed = d;
  changed.statement = "Sign in to the gallery!";
  // The signature recovers to some other address over the changed text, so it is refused as a
  // signature, not as a message.
  EXPECT_EQ(signIn.verify(changed.text(), sig, kNowMs).error().text(), "invalid signature");
  // The same signature in its high-S form is refused.
  EXPECT_EQ(signIn.verify(signedText, chain::test::highS(sig), kNowMs).error().text(), "invalid signature");
  // A signature cut to 120 characters is refused.
  EXPECT_EQ(signIn.verify(signedText, sig.substr(0, 120), kNowMs).error().text(), "invalid signature");
  // After the three refusals the original pair still signs in, so failed attempts leave the nonce
  // unspent.
  EXPECT_TRUE(signIn.verify(signedText, sig, kNowMs).has_value());
}

// The site's own rules, when set: the scheme and URI on its origin (compared as parsed parts,
// never as text), and the chains it accepts. Without them any URI and chain pass, as above.
TEST(SignInSiteRules, CloseOtherSchemesUrisAndChains) {
  // Both parsers return an empty optional on bad input.
  auto origin = parseSiteOrigin("https://app.example.com");
  auto chains = parseChainIds("1, 8453");
  ASSERT_TRUE(origin && chains);
  auto nonces = std::make_shared<MemoryNonceStore>();
  // strict and open share the nonce store, so a nonce strict refuses stays usable for open.
  SignIn strict("app.example.com", kSecret, 3600, nonces, SiteRules{*origin, *chains});
  SignIn open("app.example.com", kSecret, 3600, nonces);
  struct Case {
    std::string scheme, uri, chainId;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"", "https://app.example.com/", "1", nullptr},
      {"https", "https://app.example.com:443/gallery?x=1#top", "8453", nullptr},
      {"HTTPS", "HTTPS://APP.Example.COM", "0001", nullptr},
      {"", "https://someone@app.example.com/", "1", nullptr},
      {"evil", "https://app.example.com/", "1", "scheme mismatch"},
      {"http", "https://app.example.com/", "1", "scheme mismatch"},
      {"", "https://evil.example/", "1", "URI mismatch"},
      {"", "javascript:alert(1)", "1", "URI mismatch"},
      {"", "https://app.example.com.evil.test/", "1", "URI mismatch"},
      {"", "https://app.example.com@evil.test/", "1", "URI mismatch"},
      {"", "http://app.example.com/", "1", "URI mismatch"},
      {"", "https://app.example.com:8443/", "1", "URI mismatch"},
      {"", "urn:app.example.com", "1", "URI mismatch"},
      {"", "https://app.example.com/", "5", "chain not accepted"},
      {"", "https://app.example.com/", "18453", "chain not accepted"},
  };
  const std::string address = chain::test::addressOf(chain::test::kDevKey);
  for (const Case& c : cases) {
    Draft d;
    d.scheme = c.scheme;
    d.domain = "app.example.com";
    d.address = address;
    d.uri = c.uri;
    d.chainId = c.chainId;
    // Issued straight from the shared store because these signers have no fixture.
    d.nonce = *nonces->issue();
    const std::string sig = chain::test::signPersonal(chain::test::kDevKey, d.text());
    auto in = strict.verify(d.text(), sig, kNowMs);
    if (c.error == nullptr) {
      EXPECT_TRUE(in.has_value()) << c.uri << " " << in.error().text();
    } else {
      ASSERT_FALSE(in.has_value()) << c.scheme << " " << c.uri << " " << c.chainId;
      EXPECT_EQ(in.error().text(), c.error) << c.scheme << " " << c.uri << " " << c.chainId;
      // Without the rules the same message signs in.
      EXPECT_TRUE(open.verify(d.text(), sig, kNowMs).has_value()) << c.uri;
    }
  }
}

// Parsing lower-cases the host, fills in the default port 443, drops a port's leading zeros and
// shortens an IPv6 host, as in "[0:0::1]:080" becoming "[::1]" and "80"; a path, query, userinfo,
// missing scheme or empty host refuses the origin.
TEST(SignInSiteRules, SettingsAreReadStrictly) {
  struct Origins {
    const char* text;
    std::optional<Origin> want;
  } origins[] = {
      {"https://app.example.com", Origin{"https", "app.example.com", "443"}},
      {"https://App.Example.com/", Origin{"https", "app.example.com", "443"}},
      {"http://localhost:3000", Origin{"http", "localhost", "3000"}},
      {"http://[0:0::1]:080", Origin{"http", "[::1]", "80"}},
      {"app.example.com", std::nullopt},
      {"https://app.example.com/login", std::nullopt},
      {"https://app.example.com?x", std::nullopt},
      {"https://user@app.example.com", std::nullopt},
      {"https://", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
  };
  for (const Origins& o : origins) {
    auto got = parseSiteOrigin(o.text);
    EXPECT_EQ(got.has_value(), o.want.has_value()) << o.text;
    if (got && o.want) {
      EXPECT_EQ(*got, *o.want) << o.text;
    }
  }
  EXPECT_EQ(*parseChainIds("1"), std::vector<std::string>{"1"});
  // Blanks around commas are allowed, leading zeros are dropped ("01" gives "1"), and "0" is a
  // valid chain.
  EXPECT_EQ(*parseChainIds(" 01 ,8453,0"), (std::vector<std::string>{"1", "8453", "0"}));
  // Refused: empty text, a trailing comma, other separators, hex, a sign, blanks inside a number
  // and words.
  for (const char* bad : {"", "1,", "1;2", "0x1", "-1", "1 2", "one"})
    EXPECT_FALSE(parseChainIds(bad).has_value()) << bad;
}

TEST(SignInSiteRules, TheDomainSettingIsAHostWithAnOptionalPort) {
  // A bracketed IPv6 host with port and a dotted IPv4 host are accepted.
  for (const char* good : {"localhost:3000", "example.com", "[::1]:8080", "127.0.0.1", "gallery.test:8443"})
    EXPECT_TRUE(isHostAndPort(good)) << good;
  // Refused are a path, a scheme, an empty port, userinfo, a non-digit port, a blank, a query, a
  // fragment, an unclosed bracket, a missing host and a non-hex IPv6 digit.
  for (const char* bad :
       {"", "example.com/", "https://example.com", "example.com:", "user@example.com", "example.com:80a",
        "exa mple.com", "example.com?x", "example.com#x", "[::1", ":3000", "[::g]:80"})
    EXPECT_FALSE(isHostAndPort(bad)) << bad;
}

}  // namespace
}  // namespace auth
