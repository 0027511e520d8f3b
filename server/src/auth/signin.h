#pragma once
// Sign-in with a wallet: hands out nonces, checks a signed message against everything it must
// hold, and turns a good one into a session token.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/nonce.h"
#include "auth/session.h"
#include "auth/siwe.h"
#include "base/error.h"

namespace auth {

// How far ahead of our clock a message's "Issued At" may be (clocks of wallets drift).
inline constexpr std::int64_t kIssuedAtLeewayMs = std::int64_t{5} * 60 * 1000;

// What a message must name besides the domain, when the operator asks for it (each check is
// off while its member is empty): the site's origin, which the message's scheme (when it has
// one) and its URI must be on, and the chains the site accepts.
struct SiteRules {
  std::optional<Origin> uri;
  std::vector<std::string> chainIds;  // decimal, without leading zeros
};

// The rules of the settings' texts, or an error naming what is wrong: `uri` an origin
// ("https://app.example.com", a "/" at the end allowed), `chainIds` decimal numbers separated
// by commas. An empty text checks nothing.
base::Result<Origin> parseSiteOrigin(std::string_view uri);
base::Result<std::vector<std::string>> parseChainIds(std::string_view list);

struct SignedIn {
  std::string token;
  std::string address;         // checksum form
  std::int64_t expiresAt = 0;  // Unix seconds
};

class SignIn {
 public:
  SignIn(std::string domain, std::string secret, std::int64_t sessionSeconds,
         std::shared_ptr<NonceStore> nonces, SiteRules rules = {});

  base::Result<std::string> nonce() { return nonces_->issue(); }

  // Checks, in this order, and fails with the text of the first that does not hold:
  //   "invalid message"           the text breaks the message grammar
  //   "domain mismatch"           it names another domain than ours
  //   "scheme mismatch"           its scheme is not the site's (with a site origin)
  //   "URI mismatch"              its URI is not on the site's origin (with a site origin)
  //   "chain not accepted"        its Chain ID is not one of the site's (with chain IDs)
  //   "message issued in the future"  Issued At more than five minutes ahead of `nowMs`
  //   "message expired"           Expiration Time reached
  //   "message not yet valid"     Not Before not reached
  //   "invalid signature"         malformed, or made by a key other than the message's address
  //   "nonce expired or unknown"  not ours, used before or too old
  // The nonce is used up last, so a request that fails any other check leaves it usable.
  base::Result<SignedIn> verify(std::string_view message, std::string_view signature, std::int64_t nowMs);

  // The session of a bearer token (errors "invalid token", "token expired").
  base::Result<Session> session(std::string_view token, std::int64_t nowSeconds) const {
    return signer_.verify(token, nowSeconds);
  }

  const std::string& domain() const { return domain_; }
  std::int64_t sessionSeconds() const { return sessionSeconds_; }

 private:
  std::string domain_;
  SiteRules rules_;
  SessionSigner signer_;
  std::int64_t sessionSeconds_;
  std::shared_ptr<NonceStore> nonces_;
};

}  // namespace auth
