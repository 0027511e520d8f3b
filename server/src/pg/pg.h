#pragma once
// A small RAII layer over libpq: one connection, parameterised statements, results that free
// themselves, and masking of the password of a connection string wherever text might reach a
// log line or an answer. Blocking calls: callers run them where blocking is allowed (a worker
// thread) or use the connection's socket with their own event loop (LISTEN).

#include <postgresql/libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

class Connection {
 public:
  // Opens a connection; `connectTimeoutSeconds` applies unless the string sets its own. Errors
  // name the masked connection string and libpq's cause.
  static base::Result<Connection> open(const ConnInfo& info, int connectTimeoutSeconds = 2);

  Connection() = default;
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Runs one statement with its parameters sent apart from the text (never spliced into it).
  base::Result<Rows> exec(std::string_view sql, const std::vector<Param>& params = {});
  // Runs statements that take no parameters (several may be separated by ";").
  base::Status run(std::string_view sql);

  // False once the connection is gone (server stopped, network lost).
  bool alive() const { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }
  int socket() const { return conn_ ? PQsocket(conn_.get()) : -1; }
  PGconn* raw() const { return conn_.get(); }
  // libpq's last error message, one line, password masked.
  std::string lastError() const;

 private:
  struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::unique_ptr<PGconn, ConnDeleter> conn_;
  ConnInfo info_;
};

// A PostgreSQL identifier for a 64-bit advisory lock made from a name.
std::int64_t lockKey(std::string_view name);

}  // namespace pg
