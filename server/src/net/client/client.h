#pragma once
// Outbound HTTP(S) client on libcurl. One Client is shared by every request; connections are pooled
// and reused (one background thread drives every exchange; no thread per call or per idle
// connection, and a caller awaits its answer without holding a thread). libcurl is loaded, and the thread
// started, by the first exchange. Each exchange (connect, send, receive the whole answer) is limited by the
// client's total time limit and by the caller's scope: when the scope is cancelled or its deadline passes,
// the exchange is abandoned promptly (well under 100 ms).
//
// Error texts follow Go's net/http, `<Method> "<url>": <cause>` (a password in the URL shown
// as ***), for example
//   Get "http://127.0.0.1:9/api/v2/status/models": dial tcp 127.0.0.1:9: connect: connection refused
//   Post "http://...": context deadline exceeded            (the scope's deadline)
//   Get "http://...": context canceled                      (the scope was cancelled)
//   Get "http://...": net/http: request canceled (Client.Timeout exceeded while awaiting headers)
//   Get "http://...": EOF                                   (closed before a status line)
//   Get "ftp://...": unsupported protocol scheme "ftp"
//   Get "http:///x": http: no Host in request URL
//   Get "http://...": net/http: invalid header field value for "Apikey"   (CR, LF or other controls)
// and, without the prefix, as Go's request constructor reports them:
//   parse "http://[::1": missing ']' in host                (an unparsable URL; nothing is sent)
//   net/http: invalid method "BAD METHOD"
// A failure after the header block arrived (connection lost, time limit, scope ended while the
// body is read) is not an error: whatever was read is returned as the body, with `truncated`.
// A connection that ends before the header block is whole fails: "EOF" when not even a status
// line arrived, "unexpected EOF" when the head was cut after it.
// Bodies are read into memory up to the request's or the client's limit (64 MiB by default, a
// request may set less): a longer answer is
// cut there, its connection dropped, and what was read is returned with `truncated`, so that a
// peer streaming without end cannot exhaust the process's memory before the time limit.
//
// On the wire: the caller's headers exactly as given (names unchanged), plus Host and the body's
// Content-Length (caller Content-Length / Transfer-Encoding headers are ignored; every method but
// GET and HEAD states a length, 0 included). No User-Agent, Accept, Accept-Encoding or Expect
// is added. Only http and https, only the URL given: no redirects, no proxies from the
// environment. The Client must outlive every call made on it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "base/scope.h"

namespace net::http {

// Members carry default initialisers so that designated initialisers may leave them out
// ({.url = u}) without -Wmissing-field-initializers.
struct Header {
  std::string name{};
  std::string value{};
};

struct OutRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<Header> headers{};  // sent as given, names unchanged
  std::string body{};
  // The most of the answer's body this call reads, when below the client's own limit (0: the
  // client's). Each call sets what it can legitimately receive, so that a faulty or hostile
  // upstream cannot make one request hold tens of MiB.
  std::size_t maxBodyBytes = 0;
};

struct OutResponse {
  int status = 0;
  std::vector<Header> headers{};  // names as received; compare them without regard to case
  std::string body{};
  bool truncated = false;  // the body ended early (connection lost, time limit, scope ended)
};

class Client {
 public:
  static constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{64} << 20;

  explicit Client(std::chrono::milliseconds totalLimit = std::chrono::seconds(30),
                  std::size_t maxBodyBytes = kDefaultMaxBodyBytes);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange, awaited on the caller's event loop (no thread waits for it). Never throws.
  // Bodies are read whole; redirects are not followed. The request (its body is not copied)
  // and the scope must live until the await is over, as arguments of `co_await send(...)` do.
  base::Task<base::Result<OutResponse>> send(const base::Scope& scope, const OutRequest& request) const;

  std::chrono::milliseconds totalLimit() const { return totalLimit_; }

 private:
  struct Impl;
  // Made by the first exchange; null (with the reason in `error`) when libcurl cannot be loaded.
  Impl* impl(std::string& error) const;
  std::chrono::milliseconds totalLimit_;
  std::size_t maxBodyBytes_;
  mutable std::once_flag implOnce_;
  mutable std::unique_ptr<Impl> impl_;
  mutable std::string loadError_;
};

// Whether outbound exchanges can work at all: libcurl, which the first exchange loads, can be
// found. The error reads "cannot load libcurl.so.4: <the loader's reason>".
base::Status checkOutboundLibrary();

// Told about every exchange of every Client once it has ended: the URL as given, the status
// (0 when no answer head arrived) and the time it took. Installed once at start-up, before the
// first exchange; it runs on the calling thread and must be quick and take no lock.
using ExchangeObserver = void (*)(void* context, std::string_view url, int status,
                                  std::chrono::nanoseconds elapsed);
void observeExchanges(ExchangeObserver observer, void* context);

}  // namespace net::http
