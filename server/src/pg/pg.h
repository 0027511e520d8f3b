#pragma once
// A small RAII layer over libpq: one connection, parameterised statements, results that free
// themselves, time limits on every wait for the server, a pool of idle connections, and
// masking of the password of a connection string wherever text might reach a log line or an
// answer. Blocking calls: callers run them where blocking is allowed (a worker thread) or use
// the connection's socket with their own event loop (LISTEN).

#include <postgresql/libpq-fe.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pg {

// A connection string (URI or key=value form) and the password it carries, so that any text
// mentioning it can be shown with the password as ***.
class ConnInfo {
 public:
  ConnInfo() = default;
  explicit ConnInfo(std::string text);
  const std::string& text() const { return text_; }
  // The connection string itself with its password masked.
  std::string masked() const { return mask(text_); }
  // `text` with every form of the password replaced by ***.
  std::string mask(std::string_view text) const;

 private:
  std::string text_;
  std::vector<std::string> secrets_;  // the password as given and as it may appear encoded
};

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};

// The rows of one statement.
class Rows {
 public:
  explicit Rows(PGresult* r) : r_(r) {}
  int size() const { return PQntuples(r_.get()); }
  bool null(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
  std::string_view text(int row, int col) const {
    return {PQgetvalue(r_.get(), row, col), static_cast<std::size_t>(PQgetlength(r_.get(), row, col))};
  }
  std::int64_t int64(int row, int col) const;
  bool boolean(int row, int col) const { return text(row, col) == "t"; }
  ExecStatusType status() const { return PQresultStatus(r_.get()); }
  // Rows touched by an INSERT, UPDATE or DELETE.
  std::int64_t affected() const;

 private:
  std::unique_ptr<PGresult, ResultDeleter> r_;
};

// A statement parameter: a text value or SQL NULL.
using Param = std::optional<std::string>;

using Clock = std::chrono::steady_clock;

// How long calls on a connection may wait for the server. A frozen server (a stopped process, a
// network that drops packets) keeps the TCP connection open while the kernel goes on
// acknowledging, so only a limit kept on this side notices it. The calls send and receive
// through libpq's non-blocking interface and wait on the socket with poll(): a wait gives up
// when no byte came for `quiet`, and every call ends by `deadline`. The quiet limit, not the
// deadline alone, is what finds a frozen server quickly while a long answer that keeps arriving
// (a large listing) is not cut. A call that gives up closes the connection: the protocol cannot
// go on in the middle of an answer, and the server rolls back whatever transaction it held once
// it sees the connection gone. PQcancel is not used: it opens a new connection to the server and
// waits for its reply without any limit, which is the very thing a frozen server never sends.
struct TimeLimit {
  Clock::duration quiet = std::chrono::hours(1);
  Clock::time_point deadline = Clock::time_point::max();

  // A limit starting now: `quiet` without a byte, `total` in all.
  static TimeLimit of(Clock::duration quiet, Clock::duration total) { return {quiet, Clock::now() + total}; }
};

class Connection {
 public:
  // Opens a connection within `limit` (every round trip of the start-up and authentication
  // counts as one wait); the limit then applies to the calls that follow until limit() changes
  // it. libpq's connect_timeout is not used: it holds only for libpq's own blocking connect.
  // Errors name the masked connection string and libpq's cause.
  static base::Result<Connection> open(const ConnInfo& info, TimeLimit limit);

  Connection() = default;
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Runs one statement with its parameters sent apart from the text (never spliced into it).
  base::Result<Rows> exec(std::string_view sql, const std::vector<Param>& params = {});
  // Runs statements that take no parameters (several may be separated by ";").
  base::Status run(std::string_view sql);

  // Sends every statement at once and reads their answers after (libpq's pipeline mode): one
  // round trip for all. The rows of each, in order, or the first error; a statement after a
  // failed one is not run (and a transaction it was in must be rolled back by the caller).
  struct Statement {
    std::string_view sql;
    std::vector<Param> params;
  };
  base::Result<std::vector<Rows>> pipeline(const std::vector<Statement>& statements);

  // The limit of the calls that follow.
  void limit(TimeLimit l) { limit_ = l; }

  // False once the connection is gone (server stopped, network lost, a call out of time).
  bool alive() const { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }
  // True when the last call gave up at its time limit (the connection is then closed).
  bool timedOut() const { return timedOut_; }
  // For a connection between calls: reads what the server sent meanwhile (a server that shut
  // down sends its reason and closes) and tells whether it can still take a statement.
  bool stillOpen();
  // Calls that ended with the server's answer (successful or not), for telling whether anything
  // reached the server since a moment.
  std::uint64_t answered() const { return answered_; }
  int socket() const { return conn_ ? PQsocket(conn_.get()) : -1; }
  PGconn* raw() const { return conn_.get(); }
  // libpq's last error message, one line, password masked.
  std::string lastError() const;

 private:
  struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  // Sends what libpq holds and collects every result of the statement(s) sent: the last one,
  // or the first that failed.
  base::Result<Rows> finish();
  // Sends what libpq holds, within the limit.
  base::Status flush(Clock::time_point& since);
  // Waits until a result can be taken without blocking.
  base::Status readable(Clock::time_point& since);
  // Waits until the socket is ready for `events` or the limit passes (false; the connection is
  // then closed). `since` is when the last byte arrived.
  bool wait(short events, Clock::time_point since);
  base::Error lost(std::string_view doing);

  std::unique_ptr<PGconn, ConnDeleter> conn_;
  ConnInfo info_;
  TimeLimit limit_;
  bool timedOut_ = false;
  std::uint64_t answered_ = 0;
};

// Idle connections kept for reuse. A connection comes back only when it is open and outside a
// transaction, and only when no outage was declared (clear()) since it was taken: after one, a
// connection may look open to libpq while the server that held it is gone.
class Pool {
 public:
  class Lease {
   public:
    Lease(Pool& owner, Connection c, std::uint64_t generation, bool reused)
        : owner_(&owner), conn_(std::move(c)), generation_(generation), reused_(reused) {}
    Lease(Lease&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)),
          conn_(std::move(o.conn_)),
          generation_(o.generation_),
          reused_(o.reused_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_ != nullptr) owner_->giveBack(std::move(conn_), generation_);
    }
    Connection& conn() { return conn_; }
    // Taken from the idle set (rather than opened for this lease).
    bool reused() const { return reused_; }

   private:
    Pool* owner_;
    Connection conn_;
    std::uint64_t generation_;
    bool reused_;
  };

  // How a run() ended: its status, and whether the failure was the server being out of reach
  // (no connection, a connection lost or out of time) rather than a statement it refused.
  struct Outcome {
    base::Status status;
    bool unreachable = false;
  };

  Pool(ConnInfo info, std::size_t maxIdle) : info_(std::move(info)), maxIdle_(maxIdle) {}
  const ConnInfo& info() const { return info_; }

  // An idle connection that is still open, or a new one opened within `limit`; the lease's
  // calls run under `limit`.
  base::Result<Lease> lease(TimeLimit limit);
  // Drops the idle connections; those leased now are not taken back.
  void clear();

  // Runs `body(Connection&) -> base::Status` on a leased connection under `limit`. A pooled
  // connection can die between two uses without a sign (the server restarted in between and
  // its farewell arrived after the check at lease time): when the connection was lost before
  // any answer came back to this run, nothing of it took effect, so the idle set is dropped and
  // `body` runs once more on a new connection. `body` must be able to run again.
  template <class F>
  Outcome run(TimeLimit limit, F&& body) {
    for (int attempt = 0;; ++attempt) {
      auto l = lease(limit);
      if (!l) return {base::fail(l.error()), true};
      Connection& c = l->conn();
      const std::uint64_t before = c.answered();
      base::Status st = body(c);
      if (st) return {};
      if (c.alive()) return {std::move(st), false};
      if (attempt == 0 && l->reused() && !c.timedOut() && c.answered() == before) {
        clear();
        continue;
      }
      return {std::move(st), true};
    }
  }

 private:
  void giveBack(Connection c, std::uint64_t generation);

  const ConnInfo info_;
  const std::size_t maxIdle_;
  std::mutex mu_;
  std::vector<Connection> idle_;
  std::uint64_t generation_ = 0;  // counts clear()
};

// A PostgreSQL identifier for a 64-bit advisory lock made from a name.
std::int64_t lockKey(std::string_view name);

}  // namespace pg
