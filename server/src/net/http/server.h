#pragma once
// HTTP/1.1 server on Boost.Beast / Asio.
//
// Connections are asynchronous (an idle keep-alive connection costs no thread). Each request
// is handed to the Handler as a coroutine on the connection's I/O thread: while it waits (on an
// upstream, on the disk) it is suspended and holds no thread, so thousands of requests hanging
// on a slow upstream leave every other request answering at once.
//
// Per connection: requests are served one after another (HTTP/1.1 persistent connections,
// HTTP/1.0 keep-alive on request); the request header block is limited to 1 MiB (431 and close
// when exceeded); bodies up to the handler's limit for the request (at most 64 MiB) are read,
// larger ones get 413 with the JSON error body and the connection is closed; "Expect: 100-continue" is
// honoured (any other expectation gets 417); a malformed request gets "400 Bad Request", a transfer coding
// other than chunked 501, and the connection is closed. A chunked body whose framing is malformed gets
// 400 with the JSON error body; a line feed where a CRLF belongs is refused as soon as it is read. Any method
// token is accepted and passed on. While a handler runs, the connection is watched: when the client goes away
// the request's scope is cancelled. Every response gets a Date header and, where a body is allowed (not 1xx,
// 204, 304), Content-Length; an answer to HEAD carries no body, and no Content-Length when the handler wrote
// none.

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/metrics.h"
#include "base/scope.h"

namespace net::http {

struct Field {
  std::string name;  // as sent (requests) or as written (responses)
  std::string value;
};

struct Request {
  std::string method;  // the method token exactly as sent ("GET", "get", "FOO")
  std::string target;  // the request-target exactly as sent ("/api/x?y=1")
  // The target's path, still percent-encoded: "/p" for "/p?q" and for "http://h/p?q", "*" for
  // "*", "/" when the target has no path.
  std::string rawPath;
  std::string rawQuery;  // the part after "?", without it ("" when none)
  std::vector<Field> headers;
  std::string body;
  base::ip::Address peer;  // the connection's remote address (unknown when it could not be read)
  int versionMajor = 1, versionMinor = 1;
  base::Scope scope = base::Scope::root();  // ends when the client disconnects

  // First value of the header, compared by name regardless of ASCII letter case; "" when absent.
  std::string_view header(std::string_view name) const;
  // First value of a query parameter, decoded like a form value ("+" is a blank, %XX decoded);
  // "" when absent. Pairs with a ";" or a bad escape are skipped.
  std::string query(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Field> headers;  // repeated names allowed (Vary, Allow); written in this order
  std::string body;

  // Replaces every line with this name (ASCII case-insensitive) by one line.
  void set(std::string_view name, std::string value);
  // Appends a line, keeping earlier ones with the same name.
  void add(std::string_view name, std::string value);
  std::string_view get(std::string_view name) const;  // first value or ""
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Fills the response: a coroutine started on the connection's I/O thread once the request
  // head and body are read. It must not block that thread: it awaits what it waits for, and
  // hands work that must block to base::offload. Request and response live until it is over.
  virtual base::Task<void> serve(Request& request, Response& response) const = 0;
  // The largest body this request may carry, asked on an I/O thread as soon as its head is read
  // (method, target and headers are set, the body is not). A declared length above it, or a
  // chunked body growing past it, is answered with 413 at once, before more is read. The
  // server's own maxBodyBytes caps it. Must be quick.
  virtual std::uint64_t bodyLimit(const Request&) const { return UINT64_MAX; }
};

// One answered request, as the access log sees it.
struct Answered {
  std::string_view peer;   // "127.0.0.1:53412", "[::1]:53412"
  const Request& request;  // as far as it was read (a request refused early may lack parts)
  int status;
  std::size_t bodyBytes;             // of the answer's body as sent
  std::chrono::nanoseconds elapsed;  // from the whole request (or its refusal) to the answer's last byte
};

struct ServerOptions {
  std::size_t ioThreads = 0;               // 0: one per core
  std::size_t maxHeaderBytes = 1u << 20;   // 1 MiB
  std::uint64_t maxBodyBytes = 64u << 20;  // 64 MiB
  // Connection time limits; zero turns one off. The whole request head must arrive within
  // headerTimeout (counted from its first byte, or from the accept for a connection's first
  // request); a body may go bodyTimeout without a byte; a keep-alive connection may wait
  // idleTimeout for its next request. A request timed out gets 408 with a JSON error body
  // when nothing of it was answered yet; otherwise, and when idle, the connection just closes.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  // Kept up to date with the number of open client connections when set.
  base::metrics::Gauge* openConnections = nullptr;
  // Called on the I/O thread once an answer has been written in full (an access log). Not
  // called for connections dropped without an answer.
  std::function<void(const Answered& answered)> onAnswered = {};
  // What unfinished requests (heads and bodies still arriving) may hold at once, over every
  // connection; past it the oldest unfinished requests are closed. 0: no limit.
  std::size_t connectionBudgetBytes = std::size_t{256} << 20;
  // Descriptors never used for connections, so that the gallery file, outbound calls and the
  // log keep working: when connections come this close to the process's descriptor limit, the
  // oldest unfinished requests (half-sent heads first) are closed to make room for new ones.
  std::size_t descriptorReserve = 256;
  // Receives the server's own rare log lines (a failing accept that is retried, a handler
  // that threw), without date prefix or line feed. Empty: such lines are dropped.
  std::function<void(std::string_view line)> errorLog = {};
};

// One listening HTTP server. Typical use: start(), then wait(); tests call stop().
class Server {
 public:
  Server(const Handler& handler, ServerOptions options = {});
  ~Server();  // stop() NOLINT(bugprone-exception-escape): see the definition
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on `address` ("host:port", "" host = every interface, "[::1]:80" for
  // IPv6, port 0 = any free port) and starts serving on the I/O threads; returns at once.
  // Errors read like "listen tcp :4000: bind: address already in use". Call once.
  base::Status start(const std::string& address);
  // The bound port (after a successful start).
  std::uint16_t port() const;
  // Blocks until accepting fails for good (returns that error, e.g. "accept tcp [::]:4000:
  // accept4: ...") or until stop() (returns success).
  base::Status wait();
  // Closes the listener and every connection, cancels the scopes of requests in flight, and
  // waits for the I/O threads and for handlers still running. Idempotent. Must not be called
  // from a handler.
  void stop();
  // Graceful stop: closes the listener (new connections are refused from the return on) and
  // every idle connection; a request in flight, or one partly received, is served to the end
  // (bounded by its own deadline and the connection time limits) and its connection closed
  // after the answer. Returns at once; wait() returns success when the last connection is
  // gone. Idempotent; a later stop() still cuts everything short. Not from a handler.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens on `address` and serves until the listener fails. Returns only with an error: the
// address cannot be parsed or bound, or accepting fails for good. `onListening` (optional) is
// called once the listener is open, with the bound port.
base::Status serve(const std::string& address, const Handler& handler, const ServerOptions& options = {},
                   const std::function<void(std::uint16_t port)>& onListening = {});

}  // namespace net::http
