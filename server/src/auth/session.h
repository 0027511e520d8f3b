#pragma once
// Session tokens: proof, for a while, that the bearer signed in with a wallet. A token carries
// its address and its end and is signed with HMAC-SHA256 under a secret the replicas share, so
// any replica accepts a token any other one issued, with nothing stored.
//
//   "v1." + checksum address + "." + end in Unix seconds + "." + 64 hex digits of the MAC

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace auth {

// The shortest secret accepted: 256 bits.
inline constexpr std::size_t kMinSecretBytes = 32;

struct Session {
  std::string address;         // checksum form
  std::int64_t expiresAt = 0;  // Unix seconds
};

class SessionSigner {
 public:
  explicit SessionSigner(std::string secret) : secret_(std::move(secret)) {}

  std::string issue(const Session& session) const;
  // The session of a token this secret signed, when it has not ended at `nowSeconds`.
  // Errors: "invalid token", "token expired".
  base::Result<Session> verify(std::string_view token, std::int64_t nowSeconds) const;

 private:
  std::string mac(std::string_view payload) const;
  std::string secret_;
};

}  // namespace auth
