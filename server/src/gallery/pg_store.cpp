#include "gallery/pg_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "json/json.h"
#include "pg/pg.h"

namespace gallery {

namespace {

namespace asio = boost::asio;

constexpr std::int64_t kDefaultPageSize = 25;
constexpr std::string_view kChannel = "gallery_changes";
constexpr int kSchemaVersion = 1;
constexpr auto kFirstRetry = std::chrono::milliseconds(100);
constexpr auto kMaxRetry = std::chrono::seconds(2);

// Time limits on the database (see pg::TimeLimit). A request's database work gives up when the
// server sent nothing for kQuiet, so a frozen database answers 503 in well under two seconds, as
// a stopped one does; a healthy server answers each of these statements in milliseconds. The
// whole of one change or read ends by kOperation at the latest: a long listing that keeps
// arriving is not cut before. /ready asks with a shorter limit still.
constexpr auto kQuiet = std::chrono::milliseconds(1250);
constexpr auto kOperation = std::chrono::seconds(30);
constexpr auto kReadyLimit = std::chrono::milliseconds(1000);
// Start-up (schema, import of the gallery file) may wait longer on a database that is starting.
constexpr auto kStartQuiet = std::chrono::seconds(10);
constexpr auto kStartTotal = std::chrono::minutes(2);
constexpr std::size_t kIdleConnections = 16;

pg::TimeLimit requestLimit() {
  return pg::TimeLimit::of(kQuiet, kOperation);
}

std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Both take the transaction advisory lock first: publishes and deletes change the counters and
// the cap, and one order of locking rules out deadlocks between replicas.
std::string beginChange() {
  return "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(pg::lockKey("gallery change")) + ")";
}

const char* const kSchemaV1 = R"sql(
CREATE TABLE gallery_items (
  seq        bigserial PRIMARY KEY,            -- insertion order: newest first is seq descending
  job_id     text NOT NULL UNIQUE,
  type       text NOT NULL,
  is_public  boolean NOT NULL,
  wallet_key text NOT NULL,                    -- wallet address, lower-cased by the service
  item       text NOT NULL                     -- the item's compact JSON, as the API writes it
);
CREATE INDEX gallery_items_public ON gallery_items (seq) WHERE is_public;
CREATE INDEX gallery_items_public_type ON gallery_items (type, seq) WHERE is_public;
CREATE INDEX gallery_items_wallet ON gallery_items (wallet_key, seq) WHERE wallet_key <> '';
-- 'all': every item (for the cap); 'public': public items; 'public:<type>': public items of a type.
CREATE TABLE gallery_counts (kind text PRIMARY KEY, n bigint NOT NULL);
CREATE TABLE gallery_meta (key text PRIMARY KEY, value text NOT NULL);
)sql";

// Counter changes for the rows a data-modifying statement named `rows` returned.
const char* const kCountDeltas = R"sql(
  SELECT 'all' AS kind, count(*) AS n FROM rows
  UNION ALL SELECT 'public', count(*) FROM rows WHERE is_public
  UNION ALL SELECT 'public:' || type, count(*) FROM rows WHERE is_public GROUP BY type
)sql";

// Every publish of a group in one statement, so that a group costs one round trip however many
// it holds: $1 is a JSON array of [job id, type, public, wallet key, item JSON] in the order the
// publishes arrived, inserted in that order (sequence numbers follow it). A job id already in
// the gallery, or earlier in the same group, is skipped. One row comes back per inserted item:
// its job id, its seq and the item count after the insert.
const std::string kInsertGroup = std::string(R"sql(
WITH input AS (
  SELECT r->>0 AS job_id, r->>1 AS type, (r->>2)::boolean AS is_public, r->>3 AS wallet_key, r->>4 AS item, n
  FROM json_array_elements($1::json) WITH ORDINALITY AS t(r, n)),
rows AS (
  INSERT INTO gallery_items (job_id, type, is_public, wallet_key, item)
  SELECT job_id, type, is_public, wallet_key, item FROM input ORDER BY n
  ON CONFLICT (job_id) DO NOTHING RETURNING seq, job_id, type, is_public),
deltas AS ()sql") + kCountDeltas +
                                 R"sql(),
counted AS (
  INSERT INTO gallery_counts (kind, n) SELECT kind, n FROM deltas WHERE n > 0
  ON CONFLICT (kind) DO UPDATE SET n = gallery_counts.n + EXCLUDED.n RETURNING kind, n)
SELECT job_id, seq, (SELECT n FROM counted WHERE kind = 'all'), pg_notify($2, 'i ' || seq) FROM rows ORDER BY seq
)sql";

// Trims the gallery to the cap $1 (oldest first), after the inserts of the same transaction:
// one row (the newest seq trimmed) when anything was, none otherwise.
const std::string kTrimToCap = std::string(R"sql(
WITH excess AS (
  SELECT greatest(coalesce((SELECT n FROM gallery_counts WHERE kind = 'all'), 0) - $1::bigint, 0) AS k),
rows AS (
  DELETE FROM gallery_items WHERE seq IN (SELECT seq FROM gallery_items ORDER BY seq LIMIT (SELECT k FROM excess))
  RETURNING seq, type, is_public),
deltas AS ()sql") + kCountDeltas +
                               R"sql(),
counted AS (UPDATE gallery_counts c SET n = c.n - d.n FROM deltas d WHERE c.kind = d.kind)
SELECT m, pg_notify($2::text, 't ' || m) FROM (SELECT max(seq) AS m FROM rows) x WHERE m IS NOT NULL
)sql";

// One publish within a share per wallet ($7 items): the wallet's items are counted in the
// transaction that inserts, under the lock every publish and delete of every replica takes, so
// replicas hold one share between them. The count stops at the share (an index scan of at most
// $7 entries, items without a wallet included: see kAnonymousIndex). One row always comes back:
// the new seq (NULL when nothing was inserted) and, in its fourth column, whether the publish
// was refused at the share (and not simply a job id already there).
const std::string kInsertWithinShare = std::string(R"sql(
WITH held AS (
  SELECT count(*) AS n FROM (SELECT 1 FROM gallery_items WHERE wallet_key = $4::text LIMIT $7::bigint) w),
rows AS (
  INSERT INTO gallery_items (job_id, type, is_public, wallet_key, item)
  SELECT $1::text, $2::text, $3::boolean, $4::text, $5::text WHERE (SELECT n FROM held) < $7::bigint
  ON CONFLICT (job_id) DO NOTHING RETURNING seq, type, is_public),
deltas AS ()sql") + kCountDeltas + R"sql(),
counted AS (
  INSERT INTO gallery_counts (kind, n) SELECT kind, n FROM deltas WHERE n > 0
  ON CONFLICT (kind) DO UPDATE SET n = gallery_counts.n + EXCLUDED.n RETURNING kind, n)
SELECT r.seq, (SELECT n FROM counted WHERE kind = 'all'),
       CASE WHEN r.seq IS NOT NULL THEN pg_notify($6::text, 'i ' || r.seq) END,
       (SELECT n FROM held) >= $7::bigint AND NOT EXISTS (SELECT 1 FROM gallery_items WHERE job_id = $1::text)
FROM (SELECT 1) one LEFT JOIN rows r ON true
)sql";

// Items without a wallet are counted as one owner; the wallet index leaves them out, so they
// get an index of their own when a share is set (created where missing, outside the schema
// versions: an older replica neither needs nor minds it).
constexpr const char* kAnonymousIndex =
    "CREATE INDEX IF NOT EXISTS gallery_items_anonymous ON gallery_items (seq) WHERE wallet_key = ''";

std::string countKind(std::string_view typeFilter) {
  if (typeFilter.empty() || typeFilter == "all") return "public";
  return "public:" + std::string(typeFilter);
}

base::Result<ItemRef> decodeItem(std::string_view json) {
  GalleryItem item;
  if (auto st = json::decode(json, item, json::Ending::OnlyBlanks); !st)
    return base::fail("decode stored item: " + st.error().text());
  return std::make_shared<const StoredItem>(std::move(item));
}

std::string boolParam(bool b) {
  return b ? "true" : "false";
}

template <class F>
base::Status inTransaction(pg::Connection& c, const std::string& begin, F&& body) {
  if (auto st = c.run(begin); !st) {
    if (c.alive()) (void)c.run("ROLLBACK");
    return st;
  }
  if (auto st = body(); !st) {
    if (c.alive()) (void)c.run("ROLLBACK");
    return st;
  }
  return c.run("COMMIT");
}

bool readableFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), R_OK) == 0;
}

class DatabaseGallery final : public Gallery {
 public:
  DatabaseGallery(pg::ConnInfo info, std::int64_t maxItems, std::int64_t maxPerWallet)
      : info_(info),
        pool_(std::move(info), kIdleConnections),
        cap_(maxItems),
        share_(std::max<std::int64_t>(maxPerWallet, 0)),
        inMemory_(maxItems <= kMemoryItemsLimit),
        mirror_(NewStore("", maxItems)),
        work_(asio::make_work_guard(ioc_)),
        retry_(ioc_) {}

  ~DatabaseGallery() override {
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    closeListener();
  }

  base::Status start(const std::string& importPath);

  WriteResult Add(GalleryItem item) override;
  WriteResult Remove(std::string_view jobID) override {
    const WriteResult r = removeRow(jobID);
    noteSave(r);
    return r;
  }
  WriteResult UpdateGenerations(std::string_view jobID, std::vector<std::string> generationIDs,
                                std::vector<std::string> mediaURLs) override {
    const WriteResult r = updateRow(jobID, std::move(generationIDs), std::move(mediaURLs));
    noteSave(r);
    return r;
  }
  base::Result<ListResult> List(std::string_view typeFilter, std::int64_t limit,
                                std::int64_t offset) const override;
  base::Result<std::vector<ItemRef>> ListByWallet(std::string_view walletAddress,
                                                  std::int64_t limit) const override;
  base::Result<ItemRef> Get(std::string_view jobID) const override;
  bool ReadsBlock() const override { return !inMemory_; }
  // Asks the database rather than trusting the last change: a frozen server fails no change
  // until one is tried. While an outage is known (the listener reconnecting), it is not asked.
  bool Ready() const override {
    if (!available_.load()) return false;
    const auto o =
        run(pg::TimeLimit::of(kReadyLimit, kReadyLimit), [](pg::Connection& c) { return c.run("SELECT 1"); });
    return static_cast<bool>(o.status);
  }
  std::optional<std::int64_t> Size() const override {
    if (!inMemory_) return std::nullopt;
    return static_cast<std::int64_t>(mirror_->Size());
  }
  Store::SaveOutcome LastSave() const override {
    return {lastSaveMillis_.load(std::memory_order_relaxed), lastSaveOk_.load(std::memory_order_relaxed)};
  }

 private:
  struct PendingAdd {
    ItemRef item;
    std::int64_t seq = 0;  // set once inserted
    WriteResult result = WriteResult::Ok;
    bool shareFull = false;  // refused: the wallet holds its share
    bool done = false;
  };
  void commitAdds(const std::vector<PendingAdd*>& batch);
  // Commits the group in one round trip (no share per wallet); `trimmedTo` becomes the newest
  // seq trimmed at the cap, or 0.
  base::Status commitGroup(pg::Connection& c, const std::vector<PendingAdd*>& batch,
                           std::int64_t& trimmedTo) const;
  // One statement a publish, each counting its wallet's items first (a share per wallet).
  base::Status insertWithinShare(pg::Connection& c, const std::vector<PendingAdd*>& batch,
                                 std::int64_t& total) const;
  WriteResult removeRow(std::string_view jobID);
  WriteResult updateRow(std::string_view jobID, std::vector<std::string> generationIDs,
                        std::vector<std::string> mediaURLs);

  // Runs `body` on a pooled connection (see pg::Pool::run), or fails at once while an outage
  // is known; a failure to reach the server declares one.
  template <class F>
  pg::Pool::Outcome run(pg::TimeLimit limit, F&& body) const {
    if (!available_.load()) return {base::fail("gallery storage unavailable"), true};
    pg::Pool::Outcome o = pool_.run(limit, std::forward<F>(body));
    if (!o.status && o.unreachable) markUnavailable(o.status.error().text());
    return o;
  }
  // Sorts a failed change into "storage unavailable" (the server is out of reach) or "not saved".
  WriteResult failed(const pg::Pool::Outcome& o, std::string_view what) const;
  base::Error unavailable(const base::Error& e) const;
  void markUnavailable(const std::string& cause) const;

  base::Status migrate(pg::Connection& c, const std::string& importPath);
  base::Status importFile(pg::Connection& c, const std::string& path);

  // Listening, on the event loop's thread.
  base::Status connectListener();
  void waitForNotifications();
  void onReadable();
  void listenerLost(const std::string& cause);
  void scheduleReconnect();
  void closeListener();
  void restartListener();

  // The in-memory gallery.
  base::Status reloadAll(pg::Connection& c);
  base::Status refreshRows(pg::Connection& c, const std::vector<std::int64_t>& seqs);
  void applyLocal(std::int64_t seq, ItemRef item, std::int64_t trimmedTo, bool removed);
  void publishMirror();  // caller holds rowsMu_

  const pg::ConnInfo info_;
  mutable pg::Pool pool_;
  const std::int64_t cap_;
  const std::int64_t share_;  // items one wallet may hold; 0: no limit
  const bool inMemory_;

  mutable std::atomic<bool> available_{true};

  // How the last change of this process ended, for monitoring.
  void noteSave(WriteResult r) {
    lastSaveOk_.store(r == WriteResult::Ok || r == WriteResult::NotFound, std::memory_order_relaxed);
    lastSaveMillis_.store(nowMillis(), std::memory_order_relaxed);
  }
  std::atomic<std::int64_t> lastSaveMillis_{0};
  std::atomic<bool> lastSaveOk_{false};

  std::mutex addMu_;  // guards the three below
  std::condition_variable addDone_;
  std::vector<PendingAdd*> addQueue_;
  bool committing_ = false;

  std::mutex rowsMu_;
  std::map<std::int64_t, ItemRef> rows_;  // seq -> item, every item (in-memory mode)
  std::shared_ptr<Store> mirror_;         // what reads use, rebuilt from rows_

  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer retry_;
  std::chrono::milliseconds retryDelay_ = kFirstRetry;
  bool reconnecting_ = false;
  pg::Connection listener_;
  std::optional<asio::posix::stream_descriptor> socket_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Connections

void DatabaseGallery::markUnavailable(const std::string& cause) const {
  if (!available_.exchange(false)) return;
  base::log::line("Warning: gallery storage unavailable: " + info_.mask(cause));
  pool_.clear();
  auto* self = const_cast<DatabaseGallery*>(this);
  asio::post(self->ioc_, [self] { self->restartListener(); });
}

WriteResult DatabaseGallery::failed(const pg::Pool::Outcome& o, std::string_view what) const {
  if (o.unreachable) return WriteResult::Unavailable;
  base::log::line("Warning: gallery " + std::string(what) +
                  " not saved: " + info_.mask(o.status.error().text()));
  return WriteResult::NotSaved;
}

base::Error DatabaseGallery::unavailable(const base::Error& e) const {
  return base::Error("gallery storage unavailable: " + info_.mask(e.text()));
}

// ---------------------------------------------------------------------------------------------
// Start: schema, import, listener

base::Status DatabaseGallery::start(const std::string& importPath) {
  {
    auto l = pool_.lease(pg::TimeLimit::of(kStartQuiet, kStartTotal));
    if (!l) return base::fail("gallery database: " + l.error().text());
    if (auto st = migrate(l->conn(), importPath); !st)
      return base::fail("gallery database: " + st.error().text());
  }
  if (auto st = connectListener(); !st) return base::fail("gallery database: " + st.error().text());
  waitForNotifications();
  thread_ = std::thread([this] { ioc_.run(); });
  return {};
}

base::Status DatabaseGallery::migrate(pg::Connection& c, const std::string& importPath) {
  const std::string begin =
      "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(pg::lockKey("gallery schema")) + ")";
  return inTransaction(c, begin, [&]() -> base::Status {
    if (auto st = c.run("CREATE TABLE IF NOT EXISTS gallery_schema (version integer NOT NULL)"); !st)
      return base::fail("create schema: " + st.error().text());
    auto v = c.exec("SELECT coalesce(max(version), 0) FROM gallery_schema");
    if (!v) return base::fail("read schema version: " + v.error().text());
    const std::int64_t version = v->int64(0, 0);
    if (version > kSchemaVersion)
      return base::fail("schema version " + std::to_string(version) + " is newer than this service knows (" +
                        std::to_string(kSchemaVersion) + ")");
    if (version < 1) {
      if (auto st = c.run(kSchemaV1); !st) return base::fail("create schema: " + st.error().text());
      if (auto st = c.run("INSERT INTO gallery_schema (version) VALUES (1)"); !st)
        return base::fail("create schema: " + st.error().text());
      base::log::line("Gallery database: schema created (version 1)");
    }
    if (share_ > 0) {
      if (auto st = c.run(kAnonymousIndex); !st) return base::fail("create index: " + st.error().text());
    }
    if (!readableFile(importPath)) return {};
    auto due = c.exec(
        "SELECT NOT EXISTS (SELECT 1 FROM gallery_meta WHERE key = 'imported') "
        "AND NOT EXISTS (SELECT 1 FROM gallery_items)");
    if (!due) return base::fail("check import: " + due.error().text());
    if (!due->boolean(0, 0)) return {};
    return importFile(c, importPath);
  });
}

// Loads the file as the file store does and writes it in the transaction of the caller.
base::Status DatabaseGallery::importFile(pg::Connection& c, const std::string& path) {
  const std::vector<ItemRef> loaded = NewStore(path, cap_)->Snapshot();
  // Newest first in the file; the first copy of a job id is the one the file store shows.
  std::unordered_set<std::string_view> seen;
  std::vector<const StoredItem*> kept;
  for (const ItemRef& ref : loaded) {
    if (static_cast<std::int64_t>(kept.size()) >= cap_) break;
    if (seen.insert(ref->item.JobID).second) kept.push_back(ref.get());
  }
  // One parameter holds every row, oldest first, so that sequence numbers follow the file.
  std::string rows;
  {
    json::Writer w(rows);
    w.beginArray();
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      const StoredItem& s = **it;
      w.beginArray()
          .string(s.item.JobID)
          .string(s.item.Type)
          .boolean(s.item.IsPublic)
          .string(s.walletKey)
          .string(s.json)
          .endArray();
    }
    w.endArray();
  }
  auto ins = c.exec(
      "INSERT INTO gallery_items (job_id, type, is_public, wallet_key, item) "
      "SELECT r->>0, r->>1, (r->>2)::boolean, r->>3, r->>4 "
      "FROM json_array_elements($1::json) WITH ORDINALITY AS t(r, n) ORDER BY n",
      {rows});
  if (!ins) return base::fail("import " + path + ": " + ins.error().text());
  auto counts = c.run(
      "DELETE FROM gallery_counts; "
      "INSERT INTO gallery_counts (kind, n) "
      "SELECT 'all', count(*) FROM gallery_items "
      "UNION ALL SELECT 'public', count(*) FROM gallery_items WHERE is_public "
      "UNION ALL SELECT 'public:' || type, count(*) FROM gallery_items WHERE is_public GROUP BY type");
  if (!counts) return base::fail("import " + path + ": " + counts.error().text());
  const std::string note = std::to_string(kept.size()) + " items from " + path;
  auto mark = c.exec("INSERT INTO gallery_meta (key, value) VALUES ('imported', $1)", {note});
  if (!mark) return base::fail("import " + path + ": " + mark.error().text());
  base::log::print("Gallery database: imported {} items from {}", kept.size(), path);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Listening

base::Status DatabaseGallery::connectListener() {
  // On the loop's own thread: the limit keeps a frozen server from holding it (and the stop of
  // the service) for longer than a request would wait.
  auto c = pg::Connection::open(info_, requestLimit());
  if (!c) return base::fail(c.error());
  if (auto st = c->run("LISTEN " + std::string(kChannel)); !st) return base::fail(st.error());
  if (inMemory_) {
    std::lock_guard lock(rowsMu_);
    if (auto st = reloadAll(*c); !st) return st;
  }
  const int fd = ::dup(c->socket());
  if (fd < 0) return base::fail("dup listening socket: " + base::errnoText(errno));
  listener_ = std::move(*c);
  socket_.emplace(ioc_, fd);
  return {};
}

void DatabaseGallery::waitForNotifications() {
  socket_->async_wait(asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted || !socket_) return;
    if (ec) return listenerLost(ec.message());
    onReadable();
  });
}

void DatabaseGallery::onReadable() {
  PGconn* raw = listener_.raw();
  if (PQconsumeInput(raw) == 0 || !listener_.alive()) return listenerLost(listener_.lastError());
  // Fetching rows goes through the listening connection itself, and notifications that arrive
  // meanwhile wait in libpq's queue: drain it until a round brings nothing new.
  for (;;) {
    std::vector<std::int64_t> inserted, refresh, removed;
    std::int64_t trimmedTo = 0;
    bool any = false;
    while (PGnotify* n = PQnotifies(raw)) {
      any = true;
      const std::string_view payload(n->extra);
      std::int64_t seq = 0;
      if (payload.size() > 2) std::from_chars(payload.data() + 2, payload.data() + payload.size(), seq);
      switch (payload.empty() ? ' ' : payload[0]) {
        case 'i':
          inserted.push_back(seq);
          break;
        case 'u':
          refresh.push_back(seq);
          break;
        case 'd':
          removed.push_back(seq);
          break;
        case 't':
          trimmedTo = std::max(trimmedTo, seq);
          break;
        default:
          break;
      }
      PQfreemem(n);
    }
    if (!any || !inMemory_) break;
    std::lock_guard lock(rowsMu_);
    // The changes of this replica are in memory already (applied when they committed, or soon
    // after): an insert whose row is here needs no fetch (a row changes only with an update,
    // which is always fetched), and a round that changed nothing needs no new mirror.
    bool changed = false;
    for (std::int64_t seq : removed) changed |= rows_.erase(seq) > 0;
    if (trimmedTo != 0) {
      const auto end = rows_.upper_bound(trimmedTo);
      changed |= end != rows_.begin();
      rows_.erase(rows_.begin(), end);
    }
    for (std::int64_t seq : inserted)
      if (seq > trimmedTo && !rows_.contains(seq)) refresh.push_back(seq);
    if (!refresh.empty()) {
      listener_.limit(requestLimit());
      if (auto st = refreshRows(listener_, refresh); !st) return listenerLost(st.error().text());
      changed = true;
    }
    if (changed) publishMirror();
  }
  waitForNotifications();
}

void DatabaseGallery::closeListener() {
  if (socket_) {
    boost::system::error_code ignored;
    socket_->cancel(ignored);
    socket_->close(ignored);
    socket_.reset();
  }
  listener_ = pg::Connection();
}

void DatabaseGallery::listenerLost(const std::string& cause) {
  closeListener();
  markUnavailable(cause.empty() ? "connection lost" : cause);
  scheduleReconnect();
}

void DatabaseGallery::restartListener() {
  if (reconnecting_) return;
  closeListener();
  scheduleReconnect();
}

void DatabaseGallery::scheduleReconnect() {
  if (reconnecting_) return;
  reconnecting_ = true;
  retry_.expires_after(retryDelay_);
  retry_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    reconnecting_ = false;
    if (auto st = connectListener(); !st) {
      retryDelay_ = std::min<std::chrono::milliseconds>(retryDelay_ * 2, kMaxRetry);
      return scheduleReconnect();
    }
    retryDelay_ = kFirstRetry;
    if (!available_.exchange(true)) base::log::line("Gallery storage reconnected");
    waitForNotifications();
  });
}

// ---------------------------------------------------------------------------------------------
// The in-memory gallery

base::Status DatabaseGallery::reloadAll(pg::Connection& c) {
  auto rows =
      c.exec("SELECT seq, item FROM gallery_items ORDER BY seq DESC LIMIT $1", {std::to_string(cap_)});
  if (!rows) return base::fail("load gallery: " + rows.error().text());
  std::map<std::int64_t, ItemRef> next;
  for (int i = 0; i < rows->size(); ++i) {
    auto item = decodeItem(rows->text(i, 1));
    if (!item) return base::fail(item.error());
    next.emplace_hint(next.begin(), rows->int64(i, 0), std::move(*item));
  }
  rows_ = std::move(next);
  publishMirror();
  return {};
}

base::Status DatabaseGallery::refreshRows(pg::Connection& c, const std::vector<std::int64_t>& seqs) {
  std::string list = "{";
  for (std::size_t i = 0; i < seqs.size(); ++i) list += (i ? "," : "") + std::to_string(seqs[i]);
  list += "}";
  auto rows = c.exec("SELECT seq, item FROM gallery_items WHERE seq = ANY($1::bigint[])", {list});
  if (!rows) return base::fail("refresh gallery: " + rows.error().text());
  // A row that is gone was deleted (or trimmed) since: its own notification follows.
  for (std::int64_t seq : seqs) rows_.erase(seq);
  for (int i = 0; i < rows->size(); ++i) {
    auto item = decodeItem(rows->text(i, 1));
    if (!item) return base::fail(item.error());
    rows_[rows->int64(i, 0)] = std::move(*item);
  }
  return {};
}

void DatabaseGallery::publishMirror() {
  std::vector<ItemRef> items;
  items.reserve(rows_.size());
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) items.push_back(it->second);
  mirror_->Replace(std::move(items));
}

void DatabaseGallery::applyLocal(std::int64_t seq, ItemRef item, std::int64_t trimmedTo, bool removed) {
  if (!inMemory_) return;
  std::lock_guard lock(rowsMu_);
  if (removed) {
    rows_.erase(seq);
  } else if (item) {
    rows_[seq] = std::move(item);
  }
  if (trimmedTo != 0) rows_.erase(rows_.begin(), rows_.upper_bound(trimmedTo));
  publishMirror();
}

// ---------------------------------------------------------------------------------------------
// Changes

// Publishes that wait at the same moment share one transaction, and so one flush of the
// write-ahead log: the first waiter commits the queue for everybody (as the file store shares
// one write). Each still gets its own answer: a job id already there is simply skipped.
WriteResult DatabaseGallery::Add(GalleryItem item) {
  if (item.CreatedAt == 0) item.CreatedAt = nowMillis();
  PendingAdd mine{std::make_shared<const StoredItem>(std::move(item))};
  std::unique_lock lock(addMu_);
  addQueue_.push_back(&mine);
  while (!mine.done) {
    if (committing_) {
      addDone_.wait(lock);
      continue;
    }
    committing_ = true;
    std::vector<PendingAdd*> batch;
    batch.swap(addQueue_);
    lock.unlock();
    commitAdds(batch);
    lock.lock();
    for (PendingAdd* p : batch) p->done = true;
    committing_ = false;
    addDone_.notify_all();
  }
  return mine.result;
}

base::Status DatabaseGallery::commitGroup(pg::Connection& c, const std::vector<PendingAdd*>& batch,
                                          std::int64_t& trimmedTo) const {
  std::string rows;
  {
    json::Writer w(rows);
    w.beginArray();
    for (const PendingAdd* p : batch) {
      const StoredItem& it = *p->item;
      w.beginArray()
          .string(it.item.JobID)
          .string(it.item.Type)
          .boolean(it.item.IsPublic)
          .string(it.walletKey)
          .string(it.json)
          .endArray();
    }
    w.endArray();
  }
  // The whole transaction in one round trip: the statements go out together and are answered
  // together, the answer to COMMIT among them.
  const std::string channel(kChannel);
  auto done =
      c.pipeline({{"BEGIN", {}},
                  {"SELECT pg_advisory_xact_lock($1)", {std::to_string(pg::lockKey("gallery change"))}},
                  {kInsertGroup, {rows, channel}},
                  {kTrimToCap, {std::to_string(cap_), channel}},
                  {"COMMIT", {}}});
  if (!done) {
    if (c.alive()) (void)c.run("ROLLBACK");
    return base::fail(done.error());
  }
  const pg::Rows& ins = (*done)[2];
  const pg::Rows& trim = (*done)[3];
  // The first publish of a job id in the group is the one inserted; any other is "already there".
  std::unordered_map<std::string_view, std::int64_t> inserted;
  for (int i = 0; i < ins.size(); ++i) inserted.emplace(ins.text(i, 0), ins.int64(i, 1));
  for (PendingAdd* p : batch) {
    p->seq = 0;
    p->shareFull = false;
    if (auto at = inserted.find(p->item->item.JobID); at != inserted.end()) {
      p->seq = at->second;
      inserted.erase(at);
    }
  }
  trimmedTo = trim.size() > 0 ? trim.int64(0, 0) : 0;
  return {};
}

base::Status DatabaseGallery::insertWithinShare(pg::Connection& c, const std::vector<PendingAdd*>& batch,
                                                std::int64_t& total) const {
  for (PendingAdd* p : batch) {
    const StoredItem& it = *p->item;
    auto ins =
        c.exec(kInsertWithinShare, {it.item.JobID, it.item.Type, boolParam(it.item.IsPublic), it.walletKey,
                                    it.json, std::string(kChannel), std::to_string(share_)});
    if (!ins) return base::fail(ins.error());
    p->seq = 0;
    p->shareFull = false;
    if (ins->size() == 0 || ins->null(0, 0)) {
      // Already in the gallery, or refused at the wallet's share.
      p->shareFull = ins->size() > 0 && ins->boolean(0, 3);
      continue;
    }
    p->seq = ins->int64(0, 0);
    total = ins->int64(0, 1);
  }
  return {};
}

void DatabaseGallery::commitAdds(const std::vector<PendingAdd*>& batch) {
  auto finish = [&](WriteResult r) {
    for (PendingAdd* p : batch) p->result = r;
    noteSave(r);
  };
  std::int64_t total = 0, trimmedTo = 0;
  auto o = run(requestLimit(), [&](pg::Connection& c) {
    total = 0;
    trimmedTo = 0;
    if (share_ == 0) return commitGroup(c, batch, trimmedTo);
    return inTransaction(c, beginChange(), [&]() -> base::Status {
      if (auto st = insertWithinShare(c, batch, total); !st) return st;
      if (total <= cap_) return {};
      auto trim = c.exec(std::string(R"sql(
WITH rows AS (
  DELETE FROM gallery_items WHERE seq IN (SELECT seq FROM gallery_items ORDER BY seq LIMIT $1)
  RETURNING seq, type, is_public),
deltas AS ()sql") + kCountDeltas +
                             R"sql(),
counted AS (UPDATE gallery_counts c SET n = c.n - d.n FROM deltas d WHERE c.kind = d.kind)
SELECT m, pg_notify($2, 't ' || m) FROM (SELECT max(seq) AS m FROM rows) x
)sql",
                         {std::to_string(total - cap_), std::string(kChannel)});
      if (!trim) return base::fail(trim.error());
      trimmedTo = trim->int64(0, 0);
      return {};
    });
  });
  if (!o.status) return finish(failed(o, "publish"));
  finish(WriteResult::Ok);
  for (PendingAdd* p : batch)
    if (p->shareFull) p->result = WriteResult::ShareFull;
  if (!inMemory_) return;
  std::lock_guard lock(rowsMu_);
  for (PendingAdd* p : batch)
    if (p->seq != 0) rows_[p->seq] = p->item;
  if (trimmedTo != 0) rows_.erase(rows_.begin(), rows_.upper_bound(trimmedTo));
  publishMirror();
}

WriteResult DatabaseGallery::removeRow(std::string_view jobID) {
  std::int64_t seq = 0;
  auto o = run(requestLimit(), [&](pg::Connection& c) {
    seq = 0;
    return inTransaction(c, beginChange(),
                         [&]() -> base::Status {
                           auto del = c.exec(std::string(R"sql(
WITH rows AS (DELETE FROM gallery_items WHERE job_id = $1 RETURNING seq, type, is_public),
deltas AS ()sql") + kCountDeltas + R"sql(),
counted AS (UPDATE gallery_counts c SET n = c.n - d.n FROM deltas d WHERE c.kind = d.kind)
SELECT seq, pg_notify($2, 'd ' || seq) FROM rows
)sql",
                                             {std::string(jobID), std::string(kChannel)});
                           if (!del) return base::fail(del.error());
                           if (del->size() > 0) seq = del->int64(0, 0);
                           return {};
                         });
  });
  if (!o.status) return failed(o, "delete");
  if (seq == 0) return WriteResult::NotFound;
  applyLocal(seq, nullptr, 0, true);
  return WriteResult::Ok;
}

WriteResult DatabaseGallery::updateRow(std::string_view jobID, std::vector<std::string> generationIDs,
                                       std::vector<std::string> mediaURLs) {
  std::int64_t seq = 0;
  ItemRef updated;
  auto o = run(requestLimit(), [&](pg::Connection& c) {
    seq = 0;
    return inTransaction(c, "BEGIN", [&]() -> base::Status {
      auto cur =
          c.exec("SELECT seq, item FROM gallery_items WHERE job_id = $1 FOR UPDATE", {std::string(jobID)});
      if (!cur) return base::fail(cur.error());
      if (cur->size() == 0) return {};
      auto old = decodeItem(cur->text(0, 1));
      if (!old) return base::fail(old.error());
      GalleryItem changed = (*old)->item;
      // Copies: a second try after a lost connection needs them again.
      changed.GenerationIDs = generationIDs;
      changed.MediaURLs = mediaURLs;
      updated = std::make_shared<const StoredItem>(std::move(changed));
      const std::string seqText(cur->text(0, 0));
      auto up = c.exec(
          "WITH rows AS (UPDATE gallery_items SET item = $2 WHERE seq = $1 RETURNING seq) "
          "SELECT pg_notify($3, 'u ' || seq) FROM rows",
          {seqText, updated->json, std::string(kChannel)});
      if (!up) return base::fail(up.error());
      seq = cur->int64(0, 0);
      return {};
    });
  });
  if (!o.status) return failed(o, "media update");
  if (seq == 0) return WriteResult::NotFound;
  applyLocal(seq, std::move(updated), 0, false);
  return WriteResult::Ok;
}

// ---------------------------------------------------------------------------------------------
// Reads

base::Result<ListResult> DatabaseGallery::List(std::string_view typeFilter, std::int64_t limit,
                                               std::int64_t offset) const {
  if (inMemory_) return mirror_->List(typeFilter, limit, offset);
  if (limit <= 0) limit = kDefaultPageSize;
  if (offset < 0) offset = 0;
  const bool anyType = typeFilter.empty() || typeFilter == "all";
  // One statement, so the total and the page come from the same snapshot.
  const std::string sql = std::string(
                              "SELECT coalesce((SELECT n FROM gallery_counts WHERE kind = $1), 0), p.item "
                              "FROM (SELECT 1) one LEFT JOIN (SELECT seq, item FROM gallery_items "
                              "WHERE is_public") +
                          (anyType ? "" : " AND type = $4") +
                          " ORDER BY seq DESC LIMIT $2 OFFSET $3) p ON true ORDER BY p.seq DESC";
  std::vector<pg::Param> params = {countKind(typeFilter), std::to_string(limit), std::to_string(offset)};
  if (!anyType) params.emplace_back(std::string(typeFilter));
  std::optional<pg::Rows> rows;
  auto o = run(requestLimit(), [&](pg::Connection& c) -> base::Status {
    auto r = c.exec(sql, params);
    if (!r) return base::fail(r.error());
    rows.emplace(std::move(*r));
    return {};
  });
  if (!o.status) return base::fail(unavailable(o.status.error()));
  ListResult page;
  const std::int64_t kept = rows->size() > 0 ? rows->int64(0, 0) : 0;
  for (int i = 0; i < rows->size(); ++i) {
    if (rows->null(i, 1)) continue;
    auto item = decodeItem(rows->text(i, 1));
    if (!item) return base::fail(item.error());
    page.Items.push_back(std::move(*item));
  }
  settlePage(page, kept, offset, limit);
  return page;
}

base::Result<std::vector<ItemRef>> DatabaseGallery::ListByWallet(std::string_view walletAddress,
                                                                 std::int64_t limit) const {
  if (inMemory_) return mirror_->ListByWallet(walletAddress, limit);
  std::vector<ItemRef> found;
  if (walletAddress.empty()) return found;
  pg::Param limitParam;
  if (limit > 0) limitParam = std::to_string(limit);
  std::optional<pg::Rows> rows;
  auto o = run(requestLimit(), [&](pg::Connection& c) -> base::Status {
    auto r = c.exec(
        "SELECT item FROM gallery_items WHERE wallet_key = $1 AND wallet_key <> '' ORDER BY seq DESC LIMIT "
        "$2",
        {base::text::toLower(walletAddress), limitParam});
    if (!r) return base::fail(r.error());
    rows.emplace(std::move(*r));
    return {};
  });
  if (!o.status) return base::fail(unavailable(o.status.error()));
  for (int i = 0; i < rows->size(); ++i) {
    auto item = decodeItem(rows->text(i, 0));
    if (!item) return base::fail(item.error());
    found.push_back(std::move(*item));
  }
  return found;
}

base::Result<ItemRef> DatabaseGallery::Get(std::string_view jobID) const {
  if (inMemory_) return mirror_->Get(jobID);
  std::optional<pg::Rows> rows;
  auto o = run(requestLimit(), [&](pg::Connection& c) -> base::Status {
    auto r = c.exec("SELECT item FROM gallery_items WHERE job_id = $1", {std::string(jobID)});
    if (!r) return base::fail(r.error());
    rows.emplace(std::move(*r));
    return {};
  });
  if (!o.status) return base::fail(unavailable(o.status.error()));
  if (rows->size() == 0) return ItemRef();
  return decodeItem(rows->text(0, 0));
}

}  // namespace

base::Result<std::shared_ptr<Gallery>> OpenDatabaseGallery(const DatabaseOptions& options) {
  auto gallery =
      std::make_shared<DatabaseGallery>(pg::ConnInfo(options.url), options.maxItems, options.maxPerWallet);
  if (auto st = gallery->start(options.importPath); !st) return base::fail(st.error());
  // Start waiting for notifications on the loop's own thread.
  return std::shared_ptr<Gallery>(std::move(gallery));
}

}  // namespace gallery
