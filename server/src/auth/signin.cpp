#include "auth/signin.h"

#include <algorithm>

#include "auth/siwe.h"
#include "chain/eth.h"

namespace auth {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

SignIn::SignIn(std::string domain, std::string secret, std::int64_t sessionSeconds,
               std::shared_ptr<NonceStore> nonces)
    : domain_(std::move(domain)),
      signer_(std::move(secret)),
      sessionSeconds_(sessionSeconds),
      nonces_(std::move(nonces)) {}

base::Result<SignedIn> SignIn::verify(std::string_view message, std::string_view signature,
                                      std::int64_t nowMs) {
  auto m = parseSiweMessage(message);
  if (!m) return base::fail("invalid message");
  // Host names compare without regard to case.
  if (!equalsIgnoringCase(m->domain, domain_)) return base::fail("domain mismatch");
  if (m->issuedAtMs > nowMs + kIssuedAtLeewayMs) return base::fail("message issued in the future");
  if (m->expirationTimeMs && *m->expirationTimeMs <= nowMs) return base::fail("message expired");
  if (m->notBeforeMs && *m->notBeforeMs > nowMs) return base::fail("message not yet valid");
  auto signer = chain::recoverPersonalSigner(message, signature);
  if (!signer || !equalsIgnoringCase(*signer, m->address)) return base::fail("invalid signature");
  if (!nonces_->consume(m->nonce)) return base::fail("nonce expired or unknown");

  // The session ends after the configured time, or earlier when the message itself does.
  const std::int64_t nowSeconds = nowMs / 1000;
  std::int64_t end = nowSeconds + sessionSeconds_;
  if (m->expirationTimeMs) end = std::min(end, *m->expirationTimeMs / 1000);
  SignedIn out;
  out.address = m->address;
  out.expiresAt = end;
  out.token = signer_.issue(Session{m->address, end});
  return out;
}

}  // namespace auth
