#include "pg/pg.h"

#include <algorithm>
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

base::Result<Connection> Connection::open(const ConnInfo& info, int connectTimeoutSeconds) {
  // The string is expanded in place of dbname; settings it makes itself win over these defaults.
  const std::string timeout = std::to_string(connectTimeoutSeconds);
  // A server that stops answering without closing the connection (a network that drops
  // packets) is noticed within seconds too: unacknowledged data and idle keep-alives time out.
  const char* keys[] = {"connect_timeout",
                        "tcp_user_timeout",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        "dbname",
                        nullptr};
  const char* values[] = {timeout.c_str(), "2000", "5", "1", "3", info.text().c_str(), nullptr};
  Connection c;
  c.info_ = info;
  c.conn_.reset(PQconnectdbParams(keys, values, 1));
  if (!c.conn_) return base::fail("connect to " + info.masked() + ": out of memory");
  if (PQstatus(c.conn_.get()) != CONNECTION_OK)
    return base::fail("connect to " + info.masked() + ": " + c.lastError());
  // Server notices (a ROLLBACK with nothing to roll back) are not the service's log lines.
  PQsetNoticeProcessor(
      c.conn_.get(), [](void*, const char*) {}, nullptr);
  return c;
}

std::string Connection::lastError() const {
  if (!conn_) return "not connected";
  return info_.mask(oneLine(PQerrorMessage(conn_.get())));
}

base::Result<Rows> Connection::exec(std::string_view sql, const std::vector<Param>& params) {
  if (!conn_) return base::fail("not connected");
  const std::string text(sql);
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
  Rows rows(PQexecParams(conn_.get(), text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                         nullptr, nullptr, 0));
  const ExecStatusType st = rows.status();
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return rows;
  return base::fail(lastError());
}

base::Status Connection::run(std::string_view sql) {
  if (!conn_) return base::fail("not connected");
  // The simple protocol: several statements in one round trip.
  const std::string text(sql);
  Rows rows(PQexec(conn_.get(), text.c_str()));
  const ExecStatusType st = rows.status();
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return {};
  return base::fail(lastError());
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
