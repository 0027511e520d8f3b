#include "app/rate_limit.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "base/text.h"

namespace app {

namespace {

constexpr std::uint8_t kKindV4 = 4, kKindV6 = 6, kKindWallet = 'w';
constexpr std::int64_t kSecond = 1'000'000'000;

// Whole seconds, rounded up.
std::uint64_t ceilSeconds(std::int64_t nanoseconds) {
  if (nanoseconds <= 0) return 0;
  return static_cast<std::uint64_t>((nanoseconds + kSecond - 1) / kSecond);
}

}  // namespace

ClientKey ClientKey::address(const base::ip::Address& a) {
  ClientKey k;
  if (a.v4) {
    k.bytes[0] = kKindV4;
    std::memcpy(k.bytes.data() + 1, a.bytes.data() + 12, 4);
  } else {
    // One subscriber is commonly given a whole /64: its addresses are one client.
    k.bytes[0] = kKindV6;
    std::memcpy(k.bytes.data() + 1, a.bytes.data(), 8);
  }
  return k;
}

std::optional<ClientKey> ClientKey::wallet(std::string_view wallet) {
  if (wallet.size() != 42 || wallet[0] != '0' || (wallet[1] != 'x' && wallet[1] != 'X')) return std::nullopt;
  ClientKey k;
  k.bytes[0] = kKindWallet;
  for (std::size_t i = 0; i < 20; ++i) {
    const int hi = base::text::hexValue(wallet[2 + 2 * i]), lo = base::text::hexValue(wallet[3 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    k.bytes[1 + i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return k;
}

base::ip::Address clientAddress(const base::ip::Address& peer, std::span<const std::string_view> forwardedFor,
                                std::span<const base::ip::Range> trustedProxies) {
  const auto trusted = [&](const base::ip::Address& a) {
    return std::any_of(trustedProxies.begin(), trustedProxies.end(),
                       [&](const base::ip::Range& r) { return r.contains(a); });
  };
  if (forwardedFor.empty() || !trusted(peer)) return peer;
  // Every hop of every X-Forwarded-For line, in order; one that does not read spoils the lot.
  std::array<base::ip::Address, 32> hops;
  std::size_t count = 0;
  for (std::string_view line : forwardedFor) {
    for (std::string_view item : base::text::split(line, ',')) {
      const auto a = base::ip::parse(base::text::trim(item));
      if (!a || count == hops.size()) return peer;
      hops[count++] = *a;
    }
  }
  // From the right: the first hop that is not one of our proxies is the client; a proxy may
  // write anything left of what it appended itself, so nothing further left is believed.
  for (std::size_t i = count; i-- > 0;)
    if (!trusted(hops[i])) return hops[i];
  return count > 0 ? hops[0] : peer;
}

std::size_t RateLimiter::KeyHash::operator()(const ClientKey& k) const noexcept {
  // FNV-1a: the keys are short, and an attacker choosing addresses cannot pick collisions
  // cheaply enough to matter against a table of bounded size.
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : k.bytes) h = (h ^ b) * 1099511628211ull;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

RateLimiter::RateLimiter(const std::vector<config::RateRule>& rules, std::size_t maxClients) {
  for (const config::RateRule& rule : rules) {
    Class& c = classes_[index(rule.rateClass)];
    const std::int64_t unit = std::chrono::duration_cast<std::chrono::nanoseconds>(rule.unit).count();
    c.interval = std::max<std::int64_t>(1, unit / static_cast<std::int64_t>(rule.count));
    c.tolerance = c.interval * static_cast<std::int64_t>(rule.burst);
    c.policy = "\"" + std::string(config::rateClassName(rule.rateClass)) +
               "\";q=" + std::to_string(rule.count) + ";w=" + std::to_string(rule.unit.count());
  }
  // Shards only where the table is large enough that rounding each shard's share changes
  // nothing an operator would notice.
  const std::size_t shards = maxClients >= 4096 ? 16 : 1;
  perShard_ = std::max<std::size_t>(1, maxClients / shards);
  for (std::size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>());
}

RateLimiter::Shard& RateLimiter::shardOf(const ClientKey& key) {
  return *shards_[KeyHash()(key) % shards_.size()];
}

RateLimiter::Entry& RateLimiter::find(Shard& shard, const ClientKey& key) {
  const auto it = shard.index.find(key);
  if (it != shard.index.end()) {
    shard.recent.splice(shard.recent.begin(), shard.recent, it->second);
    return *it->second;
  }
  shard.recent.push_front(Entry{key, {}});
  shard.index.emplace(key, shard.recent.begin());
  return shard.recent.front();
}

RateLimiter::Decision RateLimiter::take(config::RateClass rateClass, std::span<const ClientKey> keys,
                                        Clock::time_point now) {
  const Class& c = classes_[index(rateClass)];
  const std::size_t slot = index(rateClass);
  const std::int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();

  // The shards of the keys, locked in one order.
  std::array<Shard*, 4> locked{};
  std::size_t nLocked = 0;
  for (const ClientKey& key : keys.first(std::min<std::size_t>(keys.size(), locked.size()))) {
    Shard* s = &shardOf(key);
    if (std::find(locked.begin(), locked.begin() + nLocked, s) == locked.begin() + nLocked)
      locked[nLocked++] = s;
  }
  // (At most four: an insertion sort, which GCC also does not misread as running past them.)
  for (std::size_t i = 1; i < nLocked; ++i)
    for (std::size_t j = i; j > 0 && std::less<Shard*>()(locked[j], locked[j - 1]); --j)
      std::swap(locked[j], locked[j - 1]);
  std::array<std::unique_lock<std::mutex>, 4> guards;
  for (std::size_t i = 0; i < nLocked; ++i) guards[i] = std::unique_lock(locked[i]->lock);

  std::array<Entry*, 4> entries{};
  const std::size_t n = std::min<std::size_t>(keys.size(), entries.size());
  Decision d;
  d.allowed = true;
  d.remaining = UINT64_MAX;
  std::int64_t wait = 0;
  for (std::size_t i = 0; i < n; ++i) {
    entries[i] = &find(shardOf(keys[i]), keys[i]);
    const std::int64_t tat = std::max(entries[i]->tat[slot], t);
    const std::int64_t ahead = tat + c.interval - t;  // how far this request would put the bucket
    if (ahead > c.tolerance) {
      d.allowed = false;
      wait = std::max(wait, ahead - c.tolerance);
    } else {
      d.remaining = std::min<std::uint64_t>(d.remaining,
                                            static_cast<std::uint64_t>((c.tolerance - ahead) / c.interval));
    }
  }
  std::int64_t reset = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t& tat = entries[i]->tat[slot];
    if (d.allowed) tat = std::max(tat, t) + c.interval;
    reset = std::max(reset, tat - t);
  }
  if (!d.allowed) {
    d.remaining = 0;
    d.retryAfter = std::max<std::uint64_t>(1, ceilSeconds(wait));
  } else if (n == 0) {
    d.remaining = 0;
  }
  d.reset = ceilSeconds(reset);

  // The least recently seen go once every key of this request is in.
  for (std::size_t i = 0; i < nLocked; ++i) {
    Shard& s = *locked[i];
    while (s.recent.size() > perShard_) {
      s.index.erase(s.recent.back().key);
      s.recent.pop_back();
    }
  }
  return d;
}

std::string RateLimiter::state(config::RateClass c, const Decision& d) {
  return "\"" + std::string(config::rateClassName(c)) + "\";r=" + std::to_string(d.remaining) +
         ";t=" + std::to_string(d.reset);
}

std::size_t RateLimiter::tracked() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard g(s->lock);
    n += s->recent.size();
  }
  return n;
}

}  // namespace app
