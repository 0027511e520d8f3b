#include "base/ip.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/text.h"

namespace base::ip {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Clears every bit past the first `prefix`.
void mask(std::array<std::uint8_t, 16>& bytes, int prefix) {
  for (int i = 0; i < 16; ++i) {
    const int keep = prefix - i * 8;
    if (keep >= 8) continue;
    bytes[i] = keep <= 0 ? 0 : static_cast<std::uint8_t>(bytes[i] & (0xff << (8 - keep)));
  }
}

}  // namespace

Address Address::fromV4(std::uint32_t hostOrder) {
  Address a;
  std::memcpy(a.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
  a.bytes[12] = static_cast<std::uint8_t>(hostOrder >> 24);
  a.bytes[13] = static_cast<std::uint8_t>(hostOrder >> 16);
  a.bytes[14] = static_cast<std::uint8_t>(hostOrder >> 8);
  a.bytes[15] = static_cast<std::uint8_t>(hostOrder);
  a.v4 = true;
  a.known = true;
  return a;
}

Address Address::fromV6(const std::array<std::uint8_t, 16>& bytes) {
  Address a;
  a.bytes = bytes;
  a.v4 = std::memcmp(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
  a.known = true;
  return a;
}

std::string Address::text() const {
  if (!known) return "?";
  char buf[INET6_ADDRSTRLEN] = {};
  if (v4) {
    ::inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<Address> parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  if (text.find(':') == std::string_view::npos) {
    in_addr v4{};
    if (::inet_pton(AF_INET, buf, &v4) != 1) return std::nullopt;
    return Address::fromV4(ntohl(v4.s_addr));
  }
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, buf, v6.data()) != 1) return std::nullopt;
  return Address::fromV6(v6);
}

bool Range::contains(const Address& a) const {
  if (!a.known || a.v4 != base.v4) return false;
  std::array<std::uint8_t, 16> masked = a.bytes;
  mask(masked, prefix);
  return masked == base.bytes;
}

std::optional<Range> parseRange(std::string_view text) {
  text = text::trim(text);
  const std::size_t slash = text.find('/');
  const auto address = parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  Range r;
  r.base = *address;
  const int familyBits = address->v4 ? 32 : 128;
  int bits = familyBits;
  if (slash != std::string_view::npos) {
    std::int64_t n = 0;
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
        !text::parseInt64(digits, n) || n > familyBits)
      return std::nullopt;
    bits = static_cast<int>(n);
  }
  r.prefix = bits + (address->v4 ? 96 : 0);
  mask(r.base.bytes, r.prefix);
  return r;
}

}  // namespace base::ip
