/*
 * Parses a wallet's hex signature into r, s and a recovery id, refusing any v, range or upper-half
 * s it does not accept, then recovers the signing public key over a hash and turns that key into
 * an address. recoverPersonalSigner chains the steps: the personal-message hash, the parsed
 * signature, the recovery, and the checksum form of the address. Every library call goes through
 * one shared context that is checked on first use.
 */
#include "chain/eth.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <string>

#include "base/text.h"

namespace chain {

namespace {

// The library's shared read-only context, checked once: its own self test, as the library asks
// of users of that context (a build of it that computes wrongly stops the process here).
const secp256k1_context* context() {
  // The lambda runs only on the first call, and C++ runs the initializer of a function-local
  // static exactly once, even when callers race.
  static const secp256k1_context* ctx = [] {
    secp256k1_selftest();
    return secp256k1_context_static;
  }();
  return ctx;
}

}  // namespace

Hash32 personalMessageHash(std::string_view message) {
  // The length is the message's byte count in decimal: for the two-byte message "hi" the hashed
  // text is the prefix, then "2", then "hi".
  std::string prefixed =
      "\x19"
      "Ethereum Signed Message:\n" +
      std::to_string(message.size());
  prefixed.append(message);
  return keccak256(prefixed);
}

base::Result<Signature> parseSignature(std::string_view hex) {
  if (!hex.starts_with("0x")) return base::fail("signature does not start with 0x");
  hex.remove_prefix(2);
  if (hex.size() != 130) return base::fail("signature is not 65 bytes");
  std::array<std::uint8_t, 65> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Byte i comes from digits 2i and 2i+1, high nibble first.
    const int hi = base::text::hexValue(hex[2 * i]), lo = base::text::hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::fail("signature is not hex");
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  Signature sig;
  std::copy_n(bytes.begin(), 64, sig.rs.begin());
  const std::uint8_t v = bytes[64];
  // Wallets send v either as 27/28 or as a bare 0/1; both map to recovery id 0 or 1, and ids 2 and
  // 3 are refused.
  if (v == 27 || v == 28) {
    sig.recoveryId = v - 27;
  } else if (v == 0 || v == 1) {
    sig.recoveryId = v;
  } else {
    return base::fail("signature v is not 27, 28, 0 or 1");
  }

  secp256k1_ecdsa_recoverable_signature recoverable;
  // The compact parse fails when r or s does not fit under the group order.
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(context(), &recoverable, sig.rs.data(),
                                                           sig.recoveryId))
    return base::fail("signature r or s is out of range");
  secp256k1_ecdsa_signature plain, lowS;
  secp256k1_ecdsa_recoverable_signature_convert(context(), &plain, &recoverable);
  // normalize returns nonzero only when it had to flip s, meaning the input s was in the upper
  // half; lowS itself is never used.
  if (secp256k1_ecdsa_signature_normalize(context(), &lowS, &plain))
    return base::fail("signature s is in the upper half of the order");
  return sig;
}

base::Result<Address> recoverAddress(const Hash32& hash, const Signature& signature) {
  secp256k1_ecdsa_recoverable_signature recoverable;
  // The signature is parsed again because a Signature can be built without going through
  // parseSignature.
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(context(), &recoverable, signature.rs.data(),
                                                           signature.recoveryId))
    return base::fail("signature r or s is out of range");
  secp256k1_pubkey key;
  if (!secp256k1_ecdsa_recover(context(), &key, &recoverable, hash.data()))
    return base::fail("no public key recovers from the signature");
  std::array<std::uint8_t, 65> point{};
  std::size_t size = point.size();
  // Uncompressed serialization fills all 65 bytes: the 0x04 tag, then x and y of 32 bytes each.
  secp256k1_ec_pubkey_serialize(context(), point.data(), &size, &key, SECP256K1_EC_UNCOMPRESSED);
  // The address is the last 20 bytes of the hash of the point's coordinates (without the 0x04 tag).
  const Hash32 h = keccak256(std::span<const std::uint8_t>(point.data() + 1, 64));
  Address address;
  // Bytes 12 to 31 of the hash are the 20 address bytes.
  std::copy(h.begin() + 12, h.end(), address.begin());
  return address;
}

base::Result<std::string> recoverPersonalSigner(std::string_view message, std::string_view signatureHex) {
  auto sig = parseSignature(signatureHex);
  if (!sig) return base::fail(sig.error());
  auto address = recoverAddress(personalMessageHash(message), *sig);
  if (!address) return base::fail(address.error());
  return checksumAddress(*address);
}

}  // namespace chain
