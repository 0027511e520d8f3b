#pragma once
// Request rates per client: one generic cell rate (GCRA) bucket per client and class, held in a
// table of bounded size.
//
// A class allows `count` requests per `unit` sustained and `burst` at once. Each bucket is one
// number, its theoretical arrival time (TAT): a request is allowed when, after adding one
// emission interval (unit / count), the TAT is no more than burst intervals ahead of now. That
// is a token bucket of `burst` tokens refilled at the sustained rate, without a timer or a
// refill pass: state is touched only by the client's own requests.
//
// The table keeps at most `maxClients` clients; past that the least recently seen goes, which
// at worst forgets a client that was quiet the longest (it starts again with a full burst). It
// is cut into shards with a lock each, so that requests on different I/O threads rarely wait
// on one another.

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ip.h"
#include "config/config.h"

namespace app {

// Who is counted: an IPv4 address, an IPv6 /64, or a wallet. Compared as bytes.
struct ClientKey {
  std::array<std::uint8_t, 21> bytes{};  // kind, then up to 20 bytes of identity

  static ClientKey address(const base::ip::Address& a);
  // `wallet` as 0x and 40 hex digits, either case; nullopt for any other text.
  static std::optional<ClientKey> wallet(std::string_view wallet);
  friend bool operator==(const ClientKey&, const ClientKey&) = default;
};

// The client of a request: the peer, or, when the peer is a trusted proxy, the right-most
// X-Forwarded-For address that is not itself a trusted proxy (the left-most when all are). A
// header that does not parse is not believed at all: the peer is the client.
base::ip::Address clientAddress(const base::ip::Address& peer, std::span<const std::string_view> forwardedFor,
                                std::span<const base::ip::Range> trustedProxies);

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(const std::vector<config::RateRule>& rules, std::size_t maxClients);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  bool limits(config::RateClass c) const { return classes_[index(c)].interval > 0; }

  struct Decision {
    bool allowed = false;
    std::uint64_t remaining = 0;   // requests allowed right after this one
    std::uint64_t reset = 0;       // whole seconds until the bucket is full again
    std::uint64_t retryAfter = 0;  // refused: whole seconds until one request is allowed (at least 1)
  };
  // Counts one request of class `c` against every key (a write in signed mode is its address's
  // and its wallet's). It is allowed only when every key allows it, and then taken from each;
  // a refusal takes nothing. `c` must be limited.
  Decision take(config::RateClass c, std::span<const ClientKey> keys, Clock::time_point now = Clock::now());

  // RateLimit-Policy of the class: "jobs";q=10;w=60.
  const std::string& policy(config::RateClass c) const { return classes_[index(c)].policy; }
  // RateLimit of a decision: "jobs";r=4;t=6.
  static std::string state(config::RateClass c, const Decision& d);

  std::size_t tracked() const;

  // The class's emission interval and burst tolerance, for counting it elsewhere.
  std::int64_t intervalNanos(config::RateClass c) const { return classes_[index(c)].interval; }
  std::int64_t toleranceNanos(config::RateClass c) const { return classes_[index(c)].tolerance; }

 private:
  static std::size_t index(config::RateClass c) { return static_cast<std::size_t>(c); }

  struct Class {
    std::int64_t interval = 0;   // nanoseconds between requests at the sustained rate; 0: not limited
    std::int64_t tolerance = 0;  // burst * interval
    std::string policy;
  };
  struct KeyHash {
    std::size_t operator()(const ClientKey& k) const noexcept;
  };
  struct Entry {
    ClientKey key;
    std::array<std::int64_t, config::kRateClasses> tat{};  // nanoseconds on the steady clock
  };
  struct Shard {
    std::mutex lock;
    std::list<Entry> recent;  // most recently seen first
    std::unordered_map<ClientKey, std::list<Entry>::iterator, KeyHash> index;
  };
  Entry& find(Shard& shard, const ClientKey& key);
  Shard& shardOf(const ClientKey& key);

  std::array<Class, config::kRateClasses> classes_{};
  std::size_t perShard_ = 0;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace app
