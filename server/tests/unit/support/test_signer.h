/*
 * Builds Ethereum personal_sign signatures and addresses from raw 32-byte keys for tests, using
 * libsecp256k1 and the hashing helpers from chain/eth.h. signPersonal hashes the message with
 * personalMessageHash, signs it recoverably and packs r, s and v as hex. addressOf derives the
 * checksummed address that such a signature recovers to. highS and verifiesWithoutLowS parse that
 * same "0x" plus 130-hex-digit layout back into bytes, so they expect input shaped like
 * signPersonal's output. Every helper shares one lazily created context.
 */
#pragma once
// A wallet for the sign-in tests: personal_sign signatures made with libsecp256k1's signer.

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "chain/eth.h"

namespace chain::test {

using Key = std::array<std::uint8_t, 32>;

// 0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80: the first development
// account of local chains (address 0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266).
inline constexpr Key kDevKey = {0xac, 0x09, 0x74, 0xbe, 0xc3, 0x9a, 0x17, 0xe3, 0x6b, 0xa4, 0xa6,
                                0xb4, 0xd2, 0x38, 0xff, 0x94, 0x4b, 0xac, 0xb4, 0x78, 0xcb, 0xed,
                                0x5e, 0xfc, 0xae, 0x78, 0x4d, 0x7b, 0xf4, 0xf2, 0xff, 0x80};
inline constexpr Key kOtherKey = {0x59, 0xc6, 0x99, 0x5e, 0x99, 0x8f, 0x97, 0xa5, 0xa0, 0x04, 0x49,
                                  0x66, 0xf0, 0x94, 0x53, 0x89, 0xdc, 0x9e, 0x86, 0xda, 0xe8, 0x8c,
                                  0x7a, 0x84, 0x12, 0xf4, 0x60, 0x3b, 0x6b, 0x78, 0x69, 0x0d};

inline secp256k1_context* signingContext() {
  // A function-local static, so it is created once on first call, with initialization that C++11
  // makes thread-safe, and reused for the rest of the process.
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

inline std::string toHex(const std::uint8_t* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // The high nibble comes first, so the byte 0x0a becomes "0a"; the output is lowercase and 2n
    // characters long.
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

// "0x" + r + s + v (27/28), as wallets write it.
inline std::string signPersonal(const Key& key, std::string_view message) {
  const Hash32 hash = personalMessageHash(message);
  secp256k1_ecdsa_recoverable_signature sig;
  // The null nonce function selects the library default, deterministic RFC 6979, so the same key
  // and message always give the same signature. An empty string is returned if the library rejects
  // the key.
  if (!secp256k1_ecdsa_sign_recoverable(signingContext(), &sig, hash.data(), key.data(), nullptr, nullptr))
    return {};
  std::array<std::uint8_t, 65> out{};
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(signingContext(), out.data(), &recid, &sig);
  // Recovery id 0 or 1 becomes 27 or 28; the result is "0x" plus 130 hex characters.
  out[64] = static_cast<std::uint8_t>(27 + recid);
  return "0x" + toHex(out.data(), out.size());
}

// The checksum address of a key.
inline std::string addressOf(const Key& key) {
  secp256k1_pubkey pub;
  if (!secp256k1_ec_pubkey_create(signingContext(), &pub, key.data())) return {};
  std::array<std::uint8_t, 65> point{};
  std::size_t size = point.size();
  secp256k1_ec_pubkey_serialize(signingContext(), point.data(), &size, &pub, SECP256K1_EC_UNCOMPRESSED);
  // Skips the leading prefix byte of the uncompressed encoding and hashes only the 64 bytes of X
  // and Y. The address is hash bytes 12 to 31.
  const Hash32 h = keccak256(std::span<const std::uint8_t>(point.data() + 1, 64));
  chain::Address a;
  std::copy(h.begin() + 12, h.end(), a.begin());
  return checksumAddress(a);
}

// The twin of a signature with s replaced by n - s (and the recovery id flipped): valid for
// the same key, but not in the form wallets produce.
inline std::string highS(const std::string& sig) {
  static constexpr std::array<std::uint8_t, 32> kOrder = {
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
      0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
  auto byteAt = [&](std::size_t i) {
    // Byte i sits after "0x" at characters 2+2i, so byte 64 (v) is at 130 and 131. A shorter
    // string makes substr or stoi throw.
    return static_cast<std::uint8_t>(std::stoi(sig.substr(2 + 2 * i, 2), nullptr, 16));
  };
  std::array<std::uint8_t, 65> b{};
  for (std::size_t i = 0; i < 65; ++i) b[i] = byteAt(i);
  int borrow = 0;
  // Subtracts s (bytes 32 to 63) from kOrder big-endian, starting at the last byte and carrying a
  // borrow. For example, 0x41 minus 0x50 is -15, which is stored as 241 with a borrow of 1 into
  // the next byte.
  for (int i = 31; i >= 0; --i) {
    int d = kOrder[static_cast<std::size_t>(i)] - b[32 + static_cast<std::size_t>(i)] - borrow;
    borrow = d < 0;
    b[32 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
  // Any v other than 27 becomes 27.
  b[64] = b[64] == 27 ? 28 : 27;
  return "0x" + toHex(b.data(), b.size());
}

// Whether libsecp256k1 itself, without the low-S rule, takes `sig` as `key`'s over `message`.
inline bool verifiesWithoutLowS(const Key& key, std::string_view message, const std::string& sig) {
  const Hash32 hash = personalMessageHash(message);
  std::array<std::uint8_t, 64> rs{};
  for (std::size_t i = 0; i < 64; ++i)
    rs[i] = static_cast<std::uint8_t>(std::stoi(sig.substr(2 + 2 * i, 2), nullptr, 16));
  // Maps v 27/28 back to recovery id 0/1. parse_compact returns 0 for an id outside 0 to 3 or for
  // r or s out of range, giving false.
  const int recid = std::stoi(sig.substr(130, 2), nullptr, 16) - 27;
  secp256k1_ecdsa_recoverable_signature rsig;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(signingContext(), &rsig, rs.data(), recid))
    return false;
  secp256k1_pubkey recovered;
  // Recovery does not require a normalized (low) s, which is why a high-S twin can still pass
  // here.
  if (!secp256k1_ecdsa_recover(signingContext(), &recovered, &rsig, hash.data())) return false;
  secp256k1_pubkey expected;
  if (!secp256k1_ec_pubkey_create(signingContext(), &expected, key.data())) return false;
  // cmp returns 0 only when the recovered key and the key derived from `key` are the same point.
  return secp256k1_ec_pubkey_cmp(signingContext(), &recovered, &expected) == 0;
}

}  // namespace chain::test
