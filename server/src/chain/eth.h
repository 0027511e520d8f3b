#pragma once
// The signer of a `personal_sign` (EIP-191) message, as wallet sign-in needs it: the message
// hash and the recovery of the signing account from its signature. The curve arithmetic is
// libsecp256k1's.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "chain/keccak.h"

namespace chain {

// The hash a wallet signs for `personal_sign`:
// keccak256("\x19Ethereum Signed Message:\n" + decimal byte length + message).
Hash32 personalMessageHash(std::string_view message);

// A signature as wallets send it: "0x" + 130 hex digits, r (32 bytes) s (32 bytes) v (1 byte).
struct Signature {
  std::array<std::uint8_t, 64> rs{};
  int recoveryId = 0;  // 0 or 1
};

// Reads the hex form: exactly 65 bytes, v of 27/28 or 0/1, r and s in range and s in the
// lower half of the group order (the form every wallet produces; the other half would let
// anyone make a second valid signature from a first one).
base::Result<Signature> parseSignature(std::string_view hex);

// The address whose key made `signature` over `hash`; an error when no key did.
base::Result<Address> recoverAddress(const Hash32& hash, const Signature& signature);

// Both steps for a `personal_sign` message: the checksum address of its signer.
base::Result<std::string> recoverPersonalSigner(std::string_view message, std::string_view signatureHex);

}  // namespace chain
