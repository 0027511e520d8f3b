#include "auth/signin.h"

#include <algorithm>

#include "auth/siwe.h"
#include "base/text.h"
#include "chain/eth.h"

namespace auth {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view withoutLeadingZeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

// The first check of the site's own rules that the message breaks, or nullptr.
const char* siteRuleBroken(const SiweMessage& m, const SiteRules& rules) {
  if (rules.uri) {
    if (!m.scheme.empty() && !equalsIgnoringCase(m.scheme, rules.uri->scheme)) return "scheme mismatch";
    // Compared as parsed parts: "https://app.example.com.evil.test/" merely begins like ours.
    if (originOf(m.uri) != rules.uri) return "URI mismatch";
  }
  if (!rules.chainIds.empty() &&
      std::ranges::find(rules.chainIds, withoutLeadingZeros(m.chainId)) == rules.chainIds.end())
    return "chain not accepted";
  return nullptr;
}

}  // namespace

base::Result<Origin> parseSiteOrigin(std::string_view uri) {
  std::string_view bare = uri;
  if (bare.ends_with('/')) bare.remove_suffix(1);
  auto origin = originOf(bare);
  // Nothing but scheme, host and port: a path, query or fragment would be ignored, and userinfo
  // is no part of an origin.
  const std::size_t authority = bare.find("//");
  if (!origin || authority == std::string_view::npos ||
      bare.find_first_of("/?#@", authority + 2) != std::string_view::npos)
    return base::fail("want an origin such as https://app.example.com, got \"" + std::string(uri) + "\"");
  return std::move(*origin);
}

base::Result<std::vector<std::string>> parseChainIds(std::string_view list) {
  std::vector<std::string> ids;
  for (std::string_view piece : base::text::split(list, ',')) {
    const std::string_view id = base::text::trim(piece);
    if (id.empty() || !std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; }))
      return base::fail("want decimal chain IDs separated by commas, got \"" + std::string(list) + "\"");
    ids.emplace_back(withoutLeadingZeros(id));
  }
  return ids;
}

SignIn::SignIn(std::string domain, std::string secret, std::int64_t sessionSeconds,
               std::shared_ptr<NonceStore> nonces, SiteRules rules)
    : domain_(std::move(domain)),
      rules_(std::move(rules)),
      signer_(std::move(secret)),
      sessionSeconds_(sessionSeconds),
      nonces_(std::move(nonces)) {}

base::Result<SignedIn> SignIn::verify(std::string_view message, std::string_view signature,
                                      std::int64_t nowMs) {
  auto m = parseSiweMessage(message);
  if (!m) return base::fail("invalid message");
  // Host names compare without regard to case.
  if (!equalsIgnoringCase(m->domain, domain_)) return base::fail("domain mismatch");
  if (const char* broken = siteRuleBroken(*m, rules_)) return base::fail(broken);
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
