#pragma once
// IP addresses and ranges, as the service compares them: who a client is, and whether a peer is
// one of the operator's proxies. IPv4 is held in its IPv6-mapped form (::ffff:a.b.c.d), so one
// 16-byte comparison serves both families, and an IPv4-mapped IPv6 address (what a dual-stack
// listener reports for an IPv4 peer) is the IPv4 address it maps.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::ip {

struct Address {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;  // bytes hold ::ffff:a.b.c.d
  bool known = false;

  static Address fromV4(std::uint32_t hostOrder);
  static Address fromV6(const std::array<std::uint8_t, 16>& bytes);  // a mapped one becomes IPv4

  friend bool operator==(const Address&, const Address&) = default;
  std::string text() const;
};

// "203.0.113.7", "2001:db8::1", "[2001:db8::1]" (no port, no zone); nullopt otherwise.
std::optional<Address> parse(std::string_view text);

// An address and a prefix length in its own family: "10.0.0.0/8", "2001:db8::/32", or one
// address ("192.0.2.1" is 192.0.2.1/32).
struct Range {
  Address base;    // with the bits past the prefix cleared
  int prefix = 0;  // in the 128-bit form (an IPv4 /8 is 104)
  bool contains(const Address& a) const;
};

// nullopt when the text is not a range of that form, or its prefix is longer than its family.
std::optional<Range> parseRange(std::string_view text);

}  // namespace base::ip
