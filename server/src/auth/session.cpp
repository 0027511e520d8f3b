#include "auth/session.h"

#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/sha.h>

#include <array>
#include <charconv>

#include "base/text.h"
#include "chain/eth.h"

namespace auth {

namespace {

constexpr std::string_view kVersion = "v1.";

}  // namespace

std::string SessionSigner::mac(std::string_view payload) const {
  CryptoPP::HMAC<CryptoPP::SHA256> hmac(reinterpret_cast<const CryptoPP::byte*>(secret_.data()),
                                        secret_.size());
  std::array<CryptoPP::byte, CryptoPP::SHA256::DIGESTSIZE> digest{};
  hmac.CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(payload.data()),
                       payload.size());
  return base::text::toHex(digest);
}

std::string SessionSigner::issue(const Session& session) const {
  std::string payload = std::string(kVersion) + session.address + "." + std::to_string(session.expiresAt);
  return payload + "." + mac(payload);
}

base::Result<Session> SessionSigner::verify(std::string_view token, std::int64_t nowSeconds) const {
  const std::size_t lastDot = token.rfind('.');
  if (!token.starts_with(kVersion) || lastDot == std::string_view::npos) return base::fail("invalid token");
  const std::string_view payload = token.substr(0, lastDot);
  const std::string expected = mac(payload);
  const std::string_view given = token.substr(lastDot + 1);
  if (given.size() != expected.size() ||
      !CryptoPP::VerifyBufsEqual(reinterpret_cast<const CryptoPP::byte*>(given.data()),
                                 reinterpret_cast<const CryptoPP::byte*>(expected.data()), expected.size()))
    return base::fail("invalid token");
  // Signed by us, so well formed; checked all the same.
  const std::string_view body = payload.substr(kVersion.size());
  const std::size_t dot = body.find('.');
  if (dot == std::string_view::npos || !chain::isChecksumAddress(body.substr(0, dot)))
    return base::fail("invalid token");
  Session s;
  s.address = body.substr(0, dot);
  const std::string_view end = body.substr(dot + 1);
  auto [ptr, ec] = std::from_chars(end.data(), end.data() + end.size(), s.expiresAt);
  if (ec != std::errc() || ptr != end.data() + end.size()) return base::fail("invalid token");
  if (s.expiresAt <= nowSeconds) return base::fail("token expired");
  return s;
}

}  // namespace auth
