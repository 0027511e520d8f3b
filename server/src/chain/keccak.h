#pragma once
// Keccak-256 (the hash Ethereum uses: SHA-3 before its final padding change) and the mixed-case
// checksum form of 20-byte account addresses built on it (EIP-55). The registry client and wallet
// sign-in both need them, so they live here once.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace chain {

using Hash32 = std::array<std::uint8_t, 32>;
using Address = std::array<std::uint8_t, 20>;

Hash32 keccak256(std::span<const std::uint8_t> data);
Hash32 keccak256(std::string_view data);

// "0x" and the 40 lower-case hex digits given, each letter upper-cased where the matching nibble
// of the Keccak-256 of those digits is 8 or more.
std::string checksumCase(std::string_view lowerHex);

// "0x" + 40 hex digits in EIP-55 mixed case.
std::string checksumAddress(const Address& address);
// Whether `text` is "0x" + 40 hex digits written exactly in EIP-55 checksum case.
bool isChecksumAddress(std::string_view text);

}  // namespace chain
