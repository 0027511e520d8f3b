#pragma once
// Ethereum account primitives for sign-in: Keccak-256, EIP-55 checksum addresses and the
// recovery of the signer of a `personal_sign` (EIP-191) message. The curve arithmetic is
// libsecp256k1's; the hash is Crypto++'s.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/keccak.h"

namespace auth {

using Hash32 = std::array<std::uint8_t, 32>;
using Address20 = std::array<std::uint8_t, 20>;

// Keccak-256 with the original padding (not SHA3-256).
using base::keccak256;

// The hash a wallet signs for `personal_sign`:
// keccak256("\x19Ethereum Signed Message:\n" + decimal byte length + message).
Hash32 personalMessageHash(std::string_view message);

// "0x" + 40 hex digits in EIP-55 mixed case.
std::string checksumAddress(const Address20& address);
// Whether `text` is "0x" + 40 hex digits written exactly in EIP-55 checksum case.
bool isChecksumAddress(std::string_view text);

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
base::Result<Address20> recoverAddress(const Hash32& hash, const Signature& signature);

// Both steps for a `personal_sign` message: the checksum address of its signer.
base::Result<std::string> recoverPersonalSigner(std::string_view message, std::string_view signatureHex);

}  // namespace auth
