#include "auth/pg_nonce.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"

namespace auth {

namespace {

// The table holds nothing but short-lived rows, so it stands outside the gallery's schema
// versions: a later change of its shape can drop and recreate it. It is created under the same
// advisory lock as the gallery's tables, so that replicas starting together do not race.
constexpr std::string_view kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS auth_spent_nonces (
  nonce      text PRIMARY KEY,
  expires_at timestamptz NOT NULL
);
CREATE INDEX IF NOT EXISTS auth_spent_nonces_expiry ON auth_spent_nonces (expires_at);
)sql";

// Each spend also clears up to this many expired rows, so the table holds about the sign-ins of
// the last nonce lifetime however long the service runs.
constexpr int kPurgeBatch = 100;

// Idle connections kept for reuse.
constexpr std::size_t kPoolSize = 8;

// A sign-in waits on the database no longer than a gallery request does: a frozen server is given
// up on when it sent nothing for this long (see pg::TimeLimit).
constexpr auto kQuiet = std::chrono::milliseconds(1250);
constexpr auto kTotal = std::chrono::seconds(5);
constexpr auto kStartQuiet = std::chrono::seconds(10);

class DatabaseSpentNonces final : public SpentNonces {
 public:
  explicit DatabaseSpentNonces(pg::ConnInfo info) : pool_(std::move(info), kPoolSize) {}

  base::Status createTable() {
    const std::string begin =
        "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(pg::lockKey("gallery schema")) + ")";
    auto o = pool_.run(pg::TimeLimit::of(kStartQuiet, kStartQuiet * 6), [&](pg::Connection& c) {
      base::Status st = c.run(begin);
      if (st) st = c.run(kCreateTable);
      if (st) st = c.run("COMMIT");
      if (!st && c.alive()) (void)c.run("ROLLBACK");
      return st;
    });
    if (!o.status) return base::fail("create nonce table: " + pool_.info().mask(o.status.error().text()));
    return {};
  }

  bool spend(std::string_view nonce, std::int64_t expiresAt, std::int64_t /*now*/) override {
    const std::string sql =
        "WITH purged AS (DELETE FROM auth_spent_nonces WHERE nonce IN "
        "(SELECT nonce FROM auth_spent_nonces WHERE expires_at <= now() LIMIT " +
        std::to_string(kPurgeBatch) +
        ")) "
        "INSERT INTO auth_spent_nonces (nonce, expires_at) VALUES ($1, to_timestamp($2)) "
        "ON CONFLICT (nonce) DO NOTHING RETURNING 1";
    bool fresh = false;
    auto o = pool_.run(limit(), [&](pg::Connection& c) -> base::Status {
      auto r = c.exec(sql, {std::string(nonce), std::to_string(expiresAt)});
      if (!r) return base::fail(r.error());
      fresh = r->size() == 1;
      return {};
    });
    if (!o.status) {
      base::log::line("Warning: sign-in nonce not checked: " + failed(o));
      return false;
    }
    return fresh;
  }

 private:
  static pg::TimeLimit limit() { return pg::TimeLimit::of(kQuiet, kTotal); }

  // When the server is out of reach the idle connections are dropped as well as the one that
  // failed: they may still look alive to libpq, and each would fail a request.
  std::string failed(const pg::Pool::Outcome& o) {
    if (o.unreachable) pool_.clear();
    return pool_.info().mask(o.status.error().text());
  }

  pg::Pool pool_;
};

}  // namespace

base::Result<std::shared_ptr<SpentNonces>> OpenDatabaseSpentNonces(const pg::ConnInfo& info) {
  auto store = std::make_shared<DatabaseSpentNonces>(info);
  if (auto st = store->createTable(); !st) return base::fail("sign-in nonces: " + st.error().text());
  return store;
}

}  // namespace auth
