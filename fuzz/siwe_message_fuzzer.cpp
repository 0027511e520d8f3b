// The sign-in message grammar and the signature reader on arbitrary bytes. The input is a
// message, optionally followed by a NUL byte and a signature text.
//
// Whatever the grammar accepts must be exactly the text its fields write back (nothing read
// loosely, nothing dropped), with times that read the same again; and a signature that reads
// must go through recovery without harm.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/siwe.h"
#include "chain/eth.h"

namespace {

std::string render(const auth::SiweMessage& m) {
  std::string t;
  if (!m.scheme.empty()) t += m.scheme + "://";
  t += m.domain + " wants you to sign in with your Ethereum account:\n" + m.address + "\n\n";
  if (m.statement) t += *m.statement + "\n";
  t += "\nURI: " + m.uri + "\nVersion: " + m.version + "\nChain ID: " + m.chainId + "\nNonce: " + m.nonce +
       "\nIssued At: " + m.issuedAt;
  if (m.expirationTime) t += "\nExpiration Time: " + *m.expirationTime;
  if (m.notBefore) t += "\nNot Before: " + *m.notBefore;
  if (m.requestId) t += "\nRequest ID: " + *m.requestId;
  if (m.resources) {
    t += "\nResources:";
    for (const std::string& r : *m.resources) t += "\n- " + r;
  }
  return t;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);

  if (auto m = auth::parseSiweMessage(text)) {
    check(render(*m) == text);
    check(chain::isChecksumAddress(m->address));
    check(auth::parseRfc3339(m->issuedAt) == m->issuedAtMs);
    check(!m->expirationTime || auth::parseRfc3339(*m->expirationTime) == m->expirationTimeMs);
    check(!m->notBefore || auth::parseRfc3339(*m->notBefore) == m->notBeforeMs);
    check(auth::isUri(m->uri) && auth::isAuthority(m->domain));
    // The origin a site's URI rule compares: read from the same URI, never empty where it exists.
    if (auto origin = auth::originOf(m->uri)) check(!origin->scheme.empty() && !origin->host.empty());
  }
  if (nul != std::string_view::npos) {
    const std::string_view signature = input.substr(nul + 1);
    if (auto sig = chain::parseSignature(signature)) {
      auto signer = chain::recoverPersonalSigner(text, signature);
      check(!signer || chain::isChecksumAddress(*signer));
    }
  }
  return 0;
}
