#include "auth/pg_nonce.h"

#include <mutex>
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
CREATE TABLE IF NOT EXISTS auth_nonces (
  nonce      text PRIMARY KEY,
  expires_at timestamptz NOT NULL
);
CREATE INDEX IF NOT EXISTS auth_nonces_expiry ON auth_nonces (expires_at);
)sql";

// Each issue also clears up to this many expired rows, so the table holds about the nonces of
// the last lifetime however long the service runs.
constexpr int kPurgeBatch = 100;

// Idle connections kept for reuse.
constexpr std::size_t kPoolSize = 8;

class DatabaseNonceStore final : public NonceStore {
 public:
  explicit DatabaseNonceStore(pg::ConnInfo info) : info_(std::move(info)) {}

  base::Status createTable() {
    auto c = connection();
    if (!c) return base::fail(c.error());
    const std::string begin =
        "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(pg::lockKey("gallery schema")) + ")";
    base::Status st = c->run(begin);
    if (st) st = c->run(kCreateTable);
    if (st) st = c->run("COMMIT");
    if (!st) {
      if (c->alive()) (void)c->run("ROLLBACK");
      return base::fail("create nonce table: " + info_.mask(st.error().text()));
    }
    giveBack(std::move(*c));
    return {};
  }

  base::Result<std::string> issue() override {
    auto c = connection();
    if (!c) return base::fail(c.error());
    std::string nonce = newNonce();
    auto r = c->exec(
        "WITH purged AS (DELETE FROM auth_nonces WHERE nonce IN "
        "(SELECT nonce FROM auth_nonces WHERE expires_at <= now() LIMIT " +
            std::to_string(kPurgeBatch) +
            ")) "
            "INSERT INTO auth_nonces (nonce, expires_at) VALUES ($1, now() + make_interval(secs => $2))",
        {nonce, std::to_string(kNonceLifetime.count())});
    if (!r) return base::fail("record nonce: " + failed(r.error()));
    giveBack(std::move(*c));
    return nonce;
  }

  bool consume(std::string_view nonce) override {
    auto c = connection();
    if (!c) {
      base::log::line("Warning: sign-in nonce not checked: " + c.error().text());
      return false;
    }
    auto r = c->exec("DELETE FROM auth_nonces WHERE nonce = $1 AND expires_at > now() RETURNING 1",
                     {std::string(nonce)});
    if (!r) {
      base::log::line("Warning: sign-in nonce not checked: " + failed(r.error()));
      return false;
    }
    giveBack(std::move(*c));
    return r->size() == 1;
  }

 private:
  base::Result<pg::Connection> connection() {
    {
      std::lock_guard lock(mu_);
      while (!idle_.empty()) {
        pg::Connection c = std::move(idle_.back());
        idle_.pop_back();
        if (c.alive()) return c;
      }
    }
    auto c = pg::Connection::open(info_);
    if (!c) return base::fail(info_.mask(c.error().text()));
    return c;
  }

  // After a failed statement the idle connections are dropped as well as the one that failed:
  // when the server went away they may still look alive to libpq, and each would fail a request.
  std::string failed(const base::Error& e) {
    {
      std::lock_guard lock(mu_);
      idle_.clear();
    }
    return info_.mask(e.text());
  }

  void giveBack(pg::Connection c) {
    if (!c.alive() || PQtransactionStatus(c.raw()) != PQTRANS_IDLE) return;
    std::lock_guard lock(mu_);
    if (idle_.size() < kPoolSize) idle_.push_back(std::move(c));
  }

  const pg::ConnInfo info_;
  std::mutex mu_;
  std::vector<pg::Connection> idle_;
};

}  // namespace

base::Result<std::shared_ptr<NonceStore>> OpenDatabaseNonceStore(const pg::ConnInfo& info) {
  auto store = std::make_shared<DatabaseNonceStore>(info);
  if (auto st = store->createTable(); !st) return base::fail("sign-in nonces: " + st.error().text());
  return store;
}

}  // namespace auth
