#include "app/rate_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using app::ClientKey;
using app::RateLimiter;
using config::RateClass;
using std::chrono::milliseconds;
using std::chrono::seconds;

base::ip::Address ip(const char* text) {
  return *base::ip::parse(text);
}
ClientKey key(const char* text) {
  return ClientKey::address(ip(text));
}

// jobs: 6 a minute (one every 10 s), 3 at once.
RateLimiter jobsLimiter(std::size_t clients = 100) {
  return RateLimiter({{RateClass::jobs, 6, seconds(60), 3}}, clients);
}

TEST(RateLimiter, BurstThenTheSustainedRate) {
  RateLimiter limiter = jobsLimiter();
  const auto t0 = RateLimiter::Clock::time_point(seconds(1000));
  const ClientKey a[] = {key("192.0.2.1")};
  std::vector<std::string> states;
  for (int i = 0; i < 3; ++i) {
    const auto d = limiter.take(RateClass::jobs, a, t0);
    EXPECT_TRUE(d.allowed);
    states.push_back(RateLimiter::state(RateClass::jobs, d));
  }
  EXPECT_EQ(states,
            (std::vector<std::string>{"\"jobs\";r=2;t=10", "\"jobs\";r=1;t=20", "\"jobs\";r=0;t=30"}));
  // The fourth at once is refused, and told to come back when one interval has passed.
  auto refused = limiter.take(RateClass::jobs, a, t0 + milliseconds(1));
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retryAfter, 10u);
  EXPECT_EQ(RateLimiter::state(RateClass::jobs, refused), "\"jobs\";r=0;t=30");
  // A refusal takes nothing: just before the interval is up it is still refused, at it allowed.
  EXPECT_FALSE(limiter.take(RateClass::jobs, a, t0 + milliseconds(9999)).allowed);
  EXPECT_EQ(limiter.take(RateClass::jobs, a, t0 + milliseconds(9999)).retryAfter, 1u);
  EXPECT_TRUE(limiter.take(RateClass::jobs, a, t0 + seconds(10)).allowed);
  EXPECT_FALSE(limiter.take(RateClass::jobs, a, t0 + seconds(10)).allowed);
  // After a quiet spell the whole burst is back, and no more than it.
  const auto later = t0 + seconds(3600);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.take(RateClass::jobs, a, later).allowed) << i;
  EXPECT_FALSE(limiter.take(RateClass::jobs, a, later).allowed);
  EXPECT_EQ(limiter.policy(RateClass::jobs), "\"jobs\";q=6;w=60");
}

TEST(RateLimiter, ClientsAndClassesAreCountedApart) {
  RateLimiter limiter({{RateClass::jobs, 1, seconds(60), 1}, {RateClass::reads, 1, seconds(60), 1}}, 100);
  EXPECT_TRUE(limiter.limits(RateClass::reads));
  EXPECT_FALSE(limiter.limits(RateClass::writes));
  const auto t = RateLimiter::Clock::time_point(seconds(50));
  const ClientKey a[] = {key("192.0.2.1")}, b[] = {key("192.0.2.2")};
  EXPECT_TRUE(limiter.take(RateClass::jobs, a, t).allowed);
  EXPECT_FALSE(limiter.take(RateClass::jobs, a, t).allowed);
  EXPECT_TRUE(limiter.take(RateClass::reads, a, t).allowed);
  EXPECT_TRUE(limiter.take(RateClass::jobs, b, t).allowed);
  // IPv6 clients are their /64: another address of it is the same client, the next /64 is not.
  const ClientKey v6[] = {key("2001:db8:1:2::1")}, sameNet[] = {key("2001:db8:1:2:ffff::9")},
                  nextNet[] = {key("2001:db8:1:3::1")};
  EXPECT_TRUE(limiter.take(RateClass::jobs, v6, t).allowed);
  EXPECT_FALSE(limiter.take(RateClass::jobs, sameNet, t).allowed);
  EXPECT_TRUE(limiter.take(RateClass::jobs, nextNet, t).allowed);
}

// A signed-in write counts against its address and its wallet: either at its limit refuses it,
// and a refusal takes from neither.
TEST(RateLimiter, EveryKeyOfARequestMustAllowIt) {
  RateLimiter limiter({{RateClass::writes, 2, seconds(60), 2}}, 100);
  const auto t = RateLimiter::Clock::time_point(seconds(50));
  const auto wallet = ClientKey::wallet("0xAbCdEf0123456789abcdef0123456789ABCDEF01");
  ASSERT_TRUE(wallet);
  EXPECT_EQ(wallet, ClientKey::wallet("0xabcdef0123456789abcdef0123456789abcdef01"));
  EXPECT_FALSE(ClientKey::wallet("0xabcdef0123456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(ClientKey::wallet("0xabcdef0123456789abcdef0123456789abcdef0g"));
  const ClientKey first[] = {key("192.0.2.1"), *wallet}, second[] = {key("192.0.2.2"), *wallet},
                  third[] = {key("192.0.2.3"), *wallet};
  EXPECT_TRUE(limiter.take(RateClass::writes, first, t).allowed);
  EXPECT_TRUE(limiter.take(RateClass::writes, second, t).allowed);
  EXPECT_FALSE(limiter.take(RateClass::writes, third, t).allowed);  // the wallet is at its limit
  // 192.0.2.3 lost nothing by the refusal: both its requests go through alone.
  const ClientKey alone[] = {key("192.0.2.3")};
  EXPECT_TRUE(limiter.take(RateClass::writes, alone, t).allowed);
  EXPECT_TRUE(limiter.take(RateClass::writes, alone, t).allowed);
  EXPECT_FALSE(limiter.take(RateClass::writes, alone, t).allowed);
}

TEST(RateLimiter, TheLeastRecentlySeenClientGoesFirst) {
  RateLimiter limiter({{RateClass::jobs, 1, seconds(3600), 1}}, 2);
  const auto t = RateLimiter::Clock::time_point(seconds(50));
  const ClientKey a[] = {key("192.0.2.1")}, b[] = {key("192.0.2.2")}, c[] = {key("192.0.2.3")};
  EXPECT_TRUE(limiter.take(RateClass::jobs, a, t).allowed);
  EXPECT_TRUE(limiter.take(RateClass::jobs, b, t).allowed);
  EXPECT_FALSE(limiter.take(RateClass::jobs, a, t).allowed);  // a is now the most recent
  EXPECT_TRUE(limiter.take(RateClass::jobs, c, t).allowed);   // b goes
  EXPECT_EQ(limiter.tracked(), 2u);
  EXPECT_FALSE(limiter.take(RateClass::jobs, a, t).allowed);  // a was kept
  EXPECT_TRUE(limiter.take(RateClass::jobs, b, t).allowed);   // b starts again
}

TEST(RateLimiter, TableStaysWithinItsBound) {
  RateLimiter limiter({{RateClass::reads, 10, seconds(1), 10}}, 5000);
  const auto t = RateLimiter::Clock::time_point(seconds(50));
  for (std::uint32_t i = 0; i < 20000; ++i) {
    const ClientKey k[] = {ClientKey::address(base::ip::Address::fromV4(0x0a000000u + i))};
    limiter.take(RateClass::reads, k, t);
  }
  EXPECT_LE(limiter.tracked(), 5000u);
  EXPECT_GE(limiter.tracked(), 4900u);
}

TEST(ClientAddress, WalksForwardedForFromTheRight) {
  const std::vector<base::ip::Range> trusted = {*base::ip::parseRange("127.0.0.1"),
                                                *base::ip::parseRange("10.0.0.0/8")};
  struct Case {
    const char* peer;
    std::vector<std::string_view> forwarded;
    const char* client;
  } cases[] = {
      {"198.51.100.9", {"203.0.113.1"}, "198.51.100.9"},  // not a proxy: its header is ignored
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.1"}, "203.0.113.1"},
      // A client may write anything on the left; the right-most untrusted hop is who reached us.
      {"127.0.0.1", {"1.1.1.1, 203.0.113.1, 10.0.0.5"}, "203.0.113.1"},
      {"127.0.0.1", {"1.1.1.1", "203.0.113.1 , 10.0.0.5"}, "203.0.113.1"},
      {"127.0.0.1", {"10.0.0.7, 10.0.0.5"}, "10.0.0.7"},     // every hop a proxy: the left-most
      {"127.0.0.1", {"203.0.113.1, garbage"}, "127.0.0.1"},  // does not parse: the peer
      {"127.0.0.1", {"203.0.113.1:4711"}, "127.0.0.1"},
      {"127.0.0.1", {""}, "127.0.0.1"},
      {"127.0.0.1", {"2001:db8::5"}, "2001:db8::5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::clientAddress(ip(c.peer), c.forwarded, trusted).text(), c.client)
        << c.peer << " " << (c.forwarded.empty() ? "" : c.forwarded[0]);
  }
}

}  // namespace
