#include "pg/pg.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/url.h"

namespace pg {

namespace {

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

std::string oneLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

}  // namespace

ConnInfo::ConnInfo(std::string text) : text_(std::move(text)) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(text_.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  if (opts == nullptr) return;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val != nullptr && *o->val != '\0') {
      std::string pw(o->val);
      secrets_.push_back(base::url::escape(pw));
      secrets_.push_back(pw);
    }
  }
  PQconninfoFree(opts);
  // Longest first, so that a password that contains another form is masked whole.
  std::sort(secrets_.begin(), secrets_.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
}

std::string ConnInfo::mask(std::string_view text) const {
  std::string out(text);
  for (const std::string& s : secrets_) replaceAll(out, s, "***");
  return out;
}

std::int64_t Rows::int64(int row, int col) const {
  const std::string_view t = text(row, col);
  std::int64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

std::int64_t Rows::affected() const {
  const char* n = PQcmdTuples(r_.get());
  std::int64_t v = 0;
  if (n != nullptr) std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

namespace {

// Milliseconds from now until `until` (at least 0), rounded up so that a wait never ends early.
int millisUntil(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

// Waits for `events` on `fd` until `until`: the events that came, or 0 when the time passed.
short pollUntil(int fd, short events, Clock::time_point until) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, millisUntil(until));
    if (n > 0) return p.revents != 0 ? p.revents : events;
    if (n == 0) {
      if (Clock::now() >= until) return 0;
      continue;  // poll's longest wait was reached before the limit
    }
    if (errno != EINTR) return POLLERR;
  }
}

}  // namespace

base::Result<Connection> Connection::open(const ConnInfo& info, TimeLimit limit) {
  // The string is expanded in place of dbname; settings it makes itself win over these defaults.
  // A server that stops answering without closing the connection (a network that drops
  // packets) is noticed by the kernel too: unacknowledged data and idle keep-alives time out.
  const char* keys[] = {"tcp_user_timeout", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "dbname",          nullptr};
  const char* values[] = {"2000", "5", "1", "3", info.text().c_str(), nullptr};
  Connection c;
  c.info_ = info;
  c.limit_ = limit;
  c.conn_.reset(PQconnectStartParams(keys, values, 1));
  if (!c.conn_) return base::fail("connect to " + info.masked() + ": out of memory");
  // Non-blocking from the start: the connection is made by PQconnectPoll, each of its waits
  // under the limit, and later calls never block inside libpq either.
  PostgresPollingStatusType step = PGRES_POLLING_WRITING;
  Clock::time_point since = Clock::now();
  while (PQstatus(c.conn_.get()) != CONNECTION_BAD && step != PGRES_POLLING_OK &&
         step != PGRES_POLLING_FAILED) {
    const short events = step == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    // The socket can change between steps (the next address of a host, SSL refused).
    const short got =
        pollUntil(PQsocket(c.conn_.get()), events, std::min(since + c.limit_.quiet, c.limit_.deadline));
    if (got == 0) return base::fail("connect to " + info.masked() + ": no answer within the time limit");
    since = Clock::now();
    step = PQconnectPoll(c.conn_.get());
  }
  if (PQstatus(c.conn_.get()) != CONNECTION_OK)
    return base::fail("connect to " + info.masked() + ": " + c.lastError());
  if (PQsetnonblocking(c.conn_.get(), 1) != 0)
    return base::fail("connect to " + info.masked() + ": " + c.lastError());
  // Server notices (a ROLLBACK with nothing to roll back) are not the service's log lines.
  PQsetNoticeProcessor(
      c.conn_.get(), [](void*, const char*) {}, nullptr);
  return c;
}

std::string Connection::lastError() const {
  if (!conn_) return timedOut_ ? "no answer from the database within the time limit" : "not connected";
  return info_.mask(oneLine(PQerrorMessage(conn_.get())));
}

bool Connection::stillOpen() {
  if (!alive()) return false;
  pollfd p{PQsocket(conn_.get()), POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) {
    // Between calls the server speaks only to say goodbye (or to report a setting changed):
    // read it, and libpq marks the connection bad when the server closed it.
    if (PQconsumeInput(conn_.get()) == 0) return false;
    while (PGnotify* n = PQnotifies(conn_.get())) PQfreemem(n);
  }
  return alive() && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
}

bool Connection::wait(short events, Clock::time_point since) {
  const short got = pollUntil(PQsocket(conn_.get()), events, std::min(since + limit_.quiet, limit_.deadline));
  if (got != 0) return true;
  timedOut_ = true;
  conn_.reset();
  return false;
}

base::Error Connection::lost(std::string_view doing) {
  base::Error e(std::string(doing) + ": " + lastError());
  // Whatever libpq holds of a half-sent or half-read exchange cannot be resumed.
  if (!timedOut_) conn_.reset();
  return e;
}

base::Status Connection::flush(Clock::time_point& since) {
  PGconn* c = conn_.get();
  // Send what libpq could not hand to the kernel at once (a large statement). The server may
  // answer before it read everything (an error), so reading goes on while waiting to write.
  for (;;) {
    const int flushed = PQflush(c);
    if (flushed == 0) return {};
    if (flushed < 0) return base::fail(lost("send"));
    if (!wait(POLLIN | POLLOUT, since)) return base::fail(lost("send"));
    if (PQconsumeInput(c) == 0) return base::fail(lost("send"));
    since = Clock::now();
  }
}

base::Status Connection::readable(Clock::time_point& since) {
  PGconn* c = conn_.get();
  while (PQisBusy(c) != 0) {
    if (!wait(POLLIN, since)) return base::fail(lost("wait for the answer"));
    if (PQconsumeInput(c) == 0) return base::fail(lost("read the answer"));
    since = Clock::now();
  }
  return {};
}

base::Result<std::vector<Rows>> Connection::pipeline(const std::vector<Statement>& statements) {
  if (!conn_) return base::fail(lastError());
  PGconn* c = conn_.get();
  if (PQenterPipelineMode(c) == 0) return base::fail(lost("enter pipeline mode"));
  for (const Statement& s : statements) {
    const std::string text(s.sql);
    std::vector<const char*> values;
    values.reserve(s.params.size());
    for (const Param& p : s.params) values.push_back(p ? p->c_str() : nullptr);
    if (PQsendQueryParams(c, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                          nullptr, 0) == 0)
      return base::fail(lost("send"));
  }
  if (PQpipelineSync(c) == 0) return base::fail(lost("send"));
  Clock::time_point since = Clock::now();
  if (auto st = flush(since); !st) return base::fail(st.error());
  std::vector<Rows> out;
  std::optional<std::string> firstError;
  // Each statement's results end with a null; the sync point ends the whole.
  for (std::size_t i = 0; i < statements.size(); ++i) {
    for (;;) {
      if (auto st = readable(since); !st) return base::fail(st.error());
      PGresult* r = PQgetResult(c);
      if (r == nullptr) break;
      Rows rows(r);
      const ExecStatusType st = rows.status();
      if (st == PGRES_FATAL_ERROR && !firstError) firstError = info_.mask(oneLine(PQresultErrorMessage(r)));
      if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) out.push_back(std::move(rows));
    }
    if (!alive()) return base::fail(lost(firstError ? *firstError : "read the answer"));
  }
  for (;;) {
    if (auto st = readable(since); !st) return base::fail(st.error());
    PGresult* r = PQgetResult(c);
    if (r == nullptr) return base::fail(lost("read the answer: no end of the pipeline"));
    const Rows rows(r);
    if (rows.status() == PGRES_PIPELINE_SYNC) break;
  }
  if (PQexitPipelineMode(c) == 0 || !alive()) return base::fail(lost("leave pipeline mode"));
  ++answered_;
  if (firstError) return base::fail(*firstError);
  if (out.size() != statements.size()) return base::fail("a statement of the pipeline gave no result");
  return out;
}

base::Result<Rows> Connection::finish() {
  PGconn* c = conn_.get();
  Clock::time_point since = Clock::now();
  if (auto st = flush(since); !st) return base::fail(st.error());
  std::optional<Rows> last;
  std::optional<std::string> firstError;
  for (;;) {
    if (auto st = readable(since); !st) return base::fail(st.error());
    PGresult* r = PQgetResult(c);
    if (r == nullptr) break;
    Rows rows(r);
    const ExecStatusType st = rows.status();
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && !firstError)
      firstError = info_.mask(oneLine(PQresultErrorMessage(r)));
    last.emplace(std::move(rows));
  }
  if (!alive()) return base::fail(lost(firstError ? *firstError : "read the answer"));
  ++answered_;
  if (firstError) return base::fail(*firstError);
  if (!last) return base::fail("no result");
  return std::move(*last);
}

base::Result<Rows> Connection::exec(std::string_view sql, const std::vector<Param>& params) {
  if (!conn_) return base::fail(lastError());
  const std::string text(sql);
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
  if (PQsendQueryParams(conn_.get(), text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                        nullptr, nullptr, 0) == 0)
    return base::fail(lost("send"));
  return finish();
}

base::Status Connection::run(std::string_view sql) {
  if (!conn_) return base::fail(lastError());
  // The simple protocol: several statements in one round trip.
  const std::string text(sql);
  if (PQsendQuery(conn_.get(), text.c_str()) == 0) return base::fail(lost("send"));
  auto rows = finish();
  if (!rows) return base::fail(rows.error());
  return {};
}

base::Result<Pool::Lease> Pool::lease(TimeLimit limit) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = generation_;
    while (!idle_.empty()) {
      Connection c = std::move(idle_.back());
      idle_.pop_back();
      if (!c.stillOpen()) continue;
      c.limit(limit);
      return Lease(*this, std::move(c), generation, true);
    }
  }
  auto c = Connection::open(info_, limit);
  if (!c) return base::fail(c.error());
  return Lease(*this, std::move(*c), generation, false);
}

void Pool::clear() {
  std::vector<Connection> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(idle_);
    ++generation_;
  }
}

void Pool::giveBack(Connection c, std::uint64_t generation) {
  if (!c.alive() || PQtransactionStatus(c.raw()) != PQTRANS_IDLE) return;
  std::lock_guard lock(mu_);
  if (generation == generation_ && idle_.size() < maxIdle_) idle_.push_back(std::move(c));
}

std::int64_t lockKey(std::string_view name) {
  // FNV-1a: stable across builds and processes, unlike std::hash.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<std::int64_t>(h);
}

}  // namespace pg
