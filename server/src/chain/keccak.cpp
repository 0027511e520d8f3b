/*
 * Computes Keccak-256 digests through Crypto++ and uses them to write and check the mixed-case
 * checksum form of 20-byte addresses. checksumAddress hex-encodes the address and hands it to
 * checksumCase. isChecksumAddress rebuilds that form from the text's own digits and compares.
 */
#include "chain/keccak.h"

#include <cryptopp/keccak.h>

#include "base/text.h"

namespace chain {

Hash32 keccak256(std::span<const std::uint8_t> data) {
  CryptoPP::Keccak_256 hash;
  Hash32 out;
  hash.CalculateDigest(out.data(), data.data(), data.size());
  return out;
}

Hash32 keccak256(std::string_view data) {
  return keccak256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string checksumCase(std::string_view lowerHex) {
  const Hash32 h = keccak256(lowerHex);
  std::string out = "0x";
  out.reserve(2 + lowerHex.size());
  for (std::size_t i = 0; i < lowerHex.size(); ++i) {
    char c = lowerHex[i];
    // Digit i takes nibble i of the hash: the high half of byte i/2 when i is even, the low half
    // when odd, so digit 3 reads h[1] & 0x0f.
    const int nibble = (i % 2 == 0) ? h[i / 2] >> 4 : h[i / 2] & 0x0f;
    if (c >= 'a' && c <= 'f' && nibble >= 8) c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

std::string checksumAddress(const Address& address) {
  return checksumCase(base::text::toHex(address));
}

bool isChecksumAddress(std::string_view text) {
  if (text.size() != 42 || !text.starts_with("0x")) return false;
  std::string lower;
  for (char c : text.substr(2)) {
    const int digit = base::text::hexValue(c);
    if (digit < 0) return false;
    // Any digit, upper or lower case, is rewritten lower-case, so only the comparison below judges
    // the case.
    lower.push_back("0123456789abcdef"[digit]);
  }
  return checksumCase(lower) == text;
}

}  // namespace chain
