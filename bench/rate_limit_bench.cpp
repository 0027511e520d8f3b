// What the rate limiter adds to one limited request: finding the client (the peer, or the
// X-Forwarded-For walk behind a trusted proxy), counting the request in the client's bucket,
// and writing the two RateLimit header values. The table holds 100,000 clients, the default
// bound, so lookups miss the caches as they would on a busy site.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/rate_limit.h"

namespace {

using app::ClientKey;
using app::RateLimiter;
using config::RateClass;

constexpr std::size_t kClients = 100000;

RateLimiter& limiter() {
  static RateLimiter l({{RateClass::reads, 600, std::chrono::minutes(1), 100}}, kClients);
  return l;
}

base::ip::Address client(std::uint32_t i) {
  return base::ip::Address::fromV4(0x0a000000u + (i % kClients) * 2654435761u % (1u << 24));
}

// One request of a known client, from its own address: what admit() does for a direct peer.
void BM_LimitedRequest(benchmark::State& state) {
  RateLimiter& l = limiter();
  std::uint32_t i = static_cast<std::uint32_t>(state.thread_index()) * 7919u;
  for (auto _ : state) {
    const ClientKey keys[] = {ClientKey::address(app::clientAddress(client(i++), {}, {}))};
    const RateLimiter::Decision d = l.take(RateClass::reads, keys);
    std::string policy = l.policy(RateClass::reads);
    std::string now = RateLimiter::state(RateClass::reads, d);
    benchmark::DoNotOptimize(policy);
    benchmark::DoNotOptimize(now);
  }
}
BENCHMARK(BM_LimitedRequest)->Threads(1)->Threads(2);

// The same behind a trusted proxy: the client is read from a three-hop X-Forwarded-For.
void BM_LimitedRequestBehindProxy(benchmark::State& state) {
  RateLimiter& l = limiter();
  const std::vector<base::ip::Range> trusted = {*base::ip::parseRange("127.0.0.1"),
                                                *base::ip::parseRange("10.0.0.0/8")};
  const base::ip::Address proxy = *base::ip::parse("127.0.0.1");
  std::vector<std::string> headers;
  for (std::uint32_t n = 0; n < 1024; ++n)
    headers.push_back("198.51.100.7, " + std::to_string(1 + n % 223) + "." + std::to_string(n % 256) +
                      ".7.9, 10.1.2.3");
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string_view forwarded[] = {headers[i++ % headers.size()]};
    const ClientKey keys[] = {ClientKey::address(app::clientAddress(proxy, forwarded, trusted))};
    const RateLimiter::Decision d = l.take(RateClass::reads, keys);
    std::string policy = l.policy(RateClass::reads);
    std::string now = RateLimiter::state(RateClass::reads, d);
    benchmark::DoNotOptimize(policy);
    benchmark::DoNotOptimize(now);
  }
}
BENCHMARK(BM_LimitedRequestBehindProxy);

// Every request from a client never seen: the table is full, so each one evicts the least
// recently seen (a flood of distinct addresses).
void BM_NewClientEvicts(benchmark::State& state) {
  RateLimiter l({{RateClass::reads, 600, std::chrono::minutes(1), 100}}, kClients);
  std::uint32_t i = 0;
  for (auto _ : state) {
    const ClientKey keys[] = {ClientKey::address(base::ip::Address::fromV4(0x0b000000u + i++))};
    benchmark::DoNotOptimize(l.take(RateClass::reads, keys));
  }
  state.counters["tracked"] = static_cast<double>(l.tracked());
}
BENCHMARK(BM_NewClientEvicts);

}  // namespace
