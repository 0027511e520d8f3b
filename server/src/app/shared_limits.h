#pragma once
// The `jobs` and `writes` rate limits and the service key's daily budget held in PostgreSQL, so
// that replicas sharing the database hold one limit between them rather than one each.
//
// Each count is one statement that reads, updates and returns its row atomically (INSERT ... ON
// CONFLICT DO UPDATE ... RETURNING), with the time taken from the database's clock so that
// replicas whose clocks differ still agree. The calls block: run them on the blocking pool.
//
// While the database cannot be reached every call answers nullopt and the caller counts in its
// own process instead: an outage of the database must not become an outage of job creation. One
// warning line marks the start of an outage and one line its end; meanwhile the database is
// asked again at most every few seconds, so requests do not each wait for it to time out.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/rate_limit.h"
#include "base/error.h"
#include "pg/pg.h"

namespace app {

class SharedCounts {
 public:
  // Connects and creates the two tables when they are missing.
  static base::Result<std::shared_ptr<SharedCounts>> Open(const pg::ConnInfo& info);
  explicit SharedCounts(pg::ConnInfo info);

  // One request of `rateClass` by `key`, with the class's emission interval and burst tolerance
  // in microseconds.
  std::optional<RateLimiter::Decision> take(config::RateClass rateClass, const ClientKey& key,
                                            std::int64_t intervalMicros, std::int64_t toleranceMicros);

  // One job on the service key, at most `perDay` a UTC day.
  std::optional<bool> takeBudget(std::uint64_t perDay);

 private:
  base::Status createTables();
  // Whether the database is worth asking now (not within the pause after a failure).
  bool worthAsking() const;
  void failed(const pg::Pool::Outcome& o);
  void answered();

  pg::Pool pool_;
  std::atomic<bool> down_{false};
  std::atomic<std::int64_t> retryAt_{0};  // steady clock, nanoseconds
  std::atomic<std::uint64_t> calls_{0};
};

}  // namespace app
