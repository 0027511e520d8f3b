#pragma once
// Keccak-256 (the hash Ethereum uses: SHA-3 before its final padding change) and the mixed-case
// checksum form of 20-byte account addresses built on it (EIP-55). The registry client and wallet
// sign-in both need them, so they live here once.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

using Hash32 = std::array<std::uint8_t, 32>;

Hash32 keccak256(std::span<const std::uint8_t> data);
Hash32 keccak256(std::string_view data);

// "0x" and the 40 lower-case hex digits given, each letter upper-cased where the matching nibble
// of the Keccak-256 of those digits is 8 or more.
std::string checksumCase(std::string_view lowerHex);

}  // namespace base
