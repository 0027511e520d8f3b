#pragma once
// Sign-in with a wallet: hands out nonces, checks a signed message against everything it must
// hold, and turns a good one into a session token.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "auth/nonce.h"
#include "auth/session.h"
#include "base/error.h"

namespace auth {

// How far ahead of our clock a message's "Issued At" may be (clocks of wallets drift).
inline constexpr std::int64_t kIssuedAtLeewayMs = std::int64_t{5} * 60 * 1000;

struct SignedIn {
  std::string token;
  std::string address;         // checksum form
  std::int64_t expiresAt = 0;  // Unix seconds
};

class SignIn {
 public:
  SignIn(std::string domain, std::string secret, std::int64_t sessionSeconds,
         std::shared_ptr<NonceStore> nonces);

  base::Result<std::string> nonce() { return nonces_->issue(); }

  // Checks, in this order, and fails with the text of the first that does not hold:
  //   "invalid message"           the text breaks the message grammar
  //   "domain mismatch"           it names another domain than ours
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
  SessionSigner signer_;
  std::int64_t sessionSeconds_;
  std::shared_ptr<NonceStore> nonces_;
};

}  // namespace auth
