/*
 * Checks base::ip's two parsers. parse takes a bare IPv4 or IPv6 address, bracketed IPv6 included,
 * and folds an IPv4-mapped IPv6 address into plain IPv4. It rejects ports, zones, hostnames and
 * stray whitespace. parseRange builds CIDR ranges whose contains is false across families.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

namespace {

using base::ip::parse;
using base::ip::parseRange;

TEST(IpAddress, ParsesBothFamiliesAndMapsIPv4) {
  const auto v4 = parse("203.0.113.7");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->v4);
  EXPECT_EQ(v4->text(), "203.0.113.7");
  // What a dual-stack listener reports for an IPv4 peer is that IPv4 address.
  EXPECT_EQ(parse("::ffff:203.0.113.7"), v4);
  const auto v6 = parse("[2001:DB8::1]");
  ASSERT_TRUE(v6);
  EXPECT_FALSE(v6->v4);
  // Text form is lower-case and compressed, so the upper-case bracketed input comes back as
  // 2001:db8::1.
  EXPECT_EQ(v6->text(), "2001:db8::1");
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4:80", "[::1]:80", "01.2.3.4x", "fe80::1%eth0", "host", " 1.2.3.4"})
    EXPECT_FALSE(parse(bad)) << bad;
}

TEST(IpRange, ContainsWithinItsFamilyOnly) {
  struct Case {
    const char* range;
    const char* address;
    bool inside;
  } cases[] = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of the range are ignored
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "10.0.0.1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::1", "::1", true},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
  };
  for (const Case& c : cases) {
    const auto range = parseRange(c.range);
    ASSERT_TRUE(range) << c.range;
    // The address is dereferenced unchecked, so every address in the table must itself parse.
    EXPECT_EQ(range->contains(*parse(c.address)), c.inside) << c.range << " " << c.address;
  }
  // The prefix must be bare decimal digits no wider than the family allows: 32 for IPv4, 128 for
  // IPv6. Empty, signed or non-numeric prefixes fail.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/+8", "x/8", ""})
    EXPECT_FALSE(parseRange(bad)) << bad;
}

}  // namespace
