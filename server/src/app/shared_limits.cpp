#include "app/shared_limits.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace app {

namespace {

// Short-lived counters, outside the gallery's schema versions (a later shape can drop and
// recreate them), created under the same advisory lock as the gallery's tables so that replicas
// starting together do not race. A bucket is a client's theoretical arrival time in
// microseconds of the database's clock; one whose time has passed is a full bucket, the same as
// no row, and is cleared now and then.
constexpr std::string_view kCreateTables = R"sql(
CREATE TABLE IF NOT EXISTS rate_buckets (
  class  text   NOT NULL,
  client bytea  NOT NULL,
  tat    bigint NOT NULL,
  taken  boolean NOT NULL,
  PRIMARY KEY (class, client)
);
CREATE INDEX IF NOT EXISTS rate_buckets_tat ON rate_buckets (tat);
CREATE TABLE IF NOT EXISTS service_key_budget (
  day  date   PRIMARY KEY,
  used bigint NOT NULL
);
)sql";

// Now in microseconds on the database's clock; $3 is the interval, $4 the tolerance. The
// SET expressions all read the row as it was, so `taken` and `tat` judge the same bucket; a
// refused request leaves the time as it was.
constexpr std::string_view kTake = R"sql(
WITH t AS (SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint AS now)
INSERT INTO rate_buckets AS b (class, client, tat, taken)
SELECT $1, decode($2, 'hex'), t.now + $3::bigint, true FROM t
ON CONFLICT (class, client) DO UPDATE SET
  taken = GREATEST(b.tat, excluded.tat - $3::bigint) + $3::bigint - (excluded.tat - $3::bigint) <= $4::bigint,
  tat = CASE WHEN GREATEST(b.tat, excluded.tat - $3::bigint) + $3::bigint - (excluded.tat - $3::bigint) <= $4::bigint
             THEN GREATEST(b.tat, excluded.tat - $3::bigint) + $3::bigint ELSE b.tat END
RETURNING tat, taken, (SELECT now FROM t)
)sql";

constexpr std::string_view kTakeBudget = R"sql(
INSERT INTO service_key_budget AS k (day, used) VALUES ((now() AT TIME ZONE 'UTC')::date, 1)
ON CONFLICT (day) DO UPDATE SET used = k.used + 1 WHERE k.used < $1::bigint
RETURNING used
)sql";

// Every this many counts, buckets whose time has passed are cleared (a few hundred rows at most).
constexpr std::uint64_t kPurgeEvery = 256;
constexpr std::string_view kPurge = R"sql(
DELETE FROM rate_buckets WHERE ctid IN (SELECT ctid FROM rate_buckets
  WHERE tat < (extract(epoch FROM clock_timestamp()) * 1000000)::bigint LIMIT 500)
)sql";

constexpr std::size_t kPoolSize = 8;
// A count waits on the database no longer than a gallery request does.
constexpr auto kQuiet = std::chrono::milliseconds(1250);
constexpr auto kTotal = std::chrono::seconds(3);
constexpr auto kStartQuiet = std::chrono::seconds(10);
// After a failure the database is asked again only after this pause.
constexpr auto kPause = std::chrono::seconds(5);

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint64_t ceilSeconds(std::int64_t micros) {
  if (micros <= 0) return 0;
  return static_cast<std::uint64_t>((micros + 999999) / 1000000);
}

}  // namespace

SharedCounts::SharedCounts(pg::ConnInfo info) : pool_(std::move(info), kPoolSize) {}

base::Result<std::shared_ptr<SharedCounts>> SharedCounts::Open(const pg::ConnInfo& info) {
  auto counts = std::make_shared<SharedCounts>(info);
  if (auto st = counts->createTables(); !st) return base::fail("rate limits: " + st.error().text());
  return counts;
}

base::Status SharedCounts::createTables() {
  const std::string begin =
      "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(pg::lockKey("gallery schema")) + ")";
  auto o = pool_.run(pg::TimeLimit::of(kStartQuiet, kStartQuiet * 6), [&](pg::Connection& c) {
    base::Status st = c.run(begin);
    if (st) st = c.run(kCreateTables);
    if (st) st = c.run("COMMIT");
    if (!st && c.alive()) (void)c.run("ROLLBACK");
    return st;
  });
  if (!o.status) return base::fail("create tables: " + pool_.info().mask(o.status.error().text()));
  return {};
}

bool SharedCounts::worthAsking() const {
  return !down_.load(std::memory_order_relaxed) || steadyNanos() >= retryAt_.load(std::memory_order_relaxed);
}

void SharedCounts::failed(const pg::Pool::Outcome& o) {
  retryAt_.store(steadyNanos() + std::chrono::nanoseconds(kPause).count(), std::memory_order_relaxed);
  if (o.unreachable) pool_.clear();
  if (!down_.exchange(true))
    base::log::line("Warning: rate limits: database unreachable (" +
                    pool_.info().mask(o.status.error().text()) +
                    "); jobs and writes are counted in this replica until it answers");
}

void SharedCounts::answered() {
  if (down_.load(std::memory_order_relaxed) && down_.exchange(false))
    base::log::line("Rate limits: database answers again; jobs and writes are counted across replicas");
}

std::optional<RateLimiter::Decision> SharedCounts::take(config::RateClass rateClass, const ClientKey& key,
                                                        std::int64_t intervalMicros,
                                                        std::int64_t toleranceMicros) {
  if (!worthAsking()) return std::nullopt;
  std::int64_t tat = 0, now = 0;
  bool taken = false;
  const bool purge = calls_.fetch_add(1, std::memory_order_relaxed) % kPurgeEvery == kPurgeEvery - 1;
  auto o = pool_.run(pg::TimeLimit::of(kQuiet, kTotal), [&](pg::Connection& c) -> base::Status {
    auto r = c.exec(kTake, {std::string(config::rateClassName(rateClass)), base::text::toHex(key.bytes),
                            std::to_string(intervalMicros), std::to_string(toleranceMicros)});
    if (!r) return base::fail(r.error());
    if (r->size() != 1) return base::fail("no bucket returned");
    tat = r->int64(0, 0);
    taken = r->boolean(0, 1);
    now = r->int64(0, 2);
    if (purge) (void)c.run(kPurge);
    return {};
  });
  if (!o.status) {
    failed(o);
    return std::nullopt;
  }
  answered();
  RateLimiter::Decision d;
  d.allowed = taken;
  const std::int64_t ahead = tat - now;
  d.reset = ceilSeconds(ahead);
  if (taken) {
    d.remaining =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, toleranceMicros - ahead) / intervalMicros);
  } else {
    d.retryAfter = std::max<std::uint64_t>(1, ceilSeconds(ahead + intervalMicros - toleranceMicros));
  }
  return d;
}

std::optional<bool> SharedCounts::takeBudget(std::uint64_t perDay) {
  if (!worthAsking()) return std::nullopt;
  bool taken = false;
  auto o = pool_.run(pg::TimeLimit::of(kQuiet, kTotal), [&](pg::Connection& c) -> base::Status {
    auto r = c.exec(kTakeBudget, {std::to_string(perDay)});
    if (!r) return base::fail(r.error());
    taken = r->size() == 1;
    return {};
  });
  if (!o.status) {
    failed(o);
    return std::nullopt;
  }
  answered();
  return taken;
}

}  // namespace app
