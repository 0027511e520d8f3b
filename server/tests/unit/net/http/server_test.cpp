// The HTTP server in process on 127.0.0.1, spoken to over raw TCP.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/async.h"
#include "net/http/server.h"
#include "support/http_test_client.h"

namespace net::http {
namespace {

using raw_http::RawClient;
using raw_http::RawResponse;
using namespace std::chrono_literals;

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";

// Counts threads that entered a handler and holds them until released.
// Counts events; a test waits until it has seen enough of them.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class Gate {
 public:
  void enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool waitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// Serves by default: body "<method> <rawPath> <rawQuery> <body>" (a long body as its size),
// header X-Method.
class TestHandler : public Handler {
 public:
  std::function<bool(const Request&)> isBlocking = [](const Request&) { return false; };
  std::function<void(Request&, Response&)> onServe = [](Request& r, Response& w) {
    w.add("X-Method", r.method);
    const std::string body = r.body.size() > 1000 ? std::to_string(r.body.size()) + " bytes" : r.body;
    w.body = r.method + " " + r.rawPath + " " + r.rawQuery + " " + body;
  };
  std::function<std::uint64_t(const Request&)> limit = [](const Request&) { return UINT64_MAX; };
  // Awaited before onServe, on the connection's thread (waiting is counted).
  std::function<base::Task<void>(const Request&)> waitFor;
  mutable Counter waiting;
  // A handler that blocks runs on the blocking pool, as a real one hands blocking work there.
  base::Task<void> serve(Request& r, Response& w) const override {
    if (waitFor) {
      waiting.add();
      co_await waitFor(r);
    }
    if (isBlocking(r)) {
      co_await base::offload([&] { onServe(r, w); });
    } else {
      onServe(r, w);
    }
  }
  std::uint64_t bodyLimit(const Request& r) const override { return limit(r); }
};

class HttpServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    if (options.ioThreads == 0) options.ioThreads = 2;
    server_ = std::make_unique<Server>(handler_, options);
    ASSERT_TRUE(server_->start("127.0.0.1:0").has_value());
  }
  std::unique_ptr<RawClient> connect() { return std::make_unique<RawClient>(server_->port()); }

  void TearDown() override {
    gate_.open();
    server_.reset();
  }

  TestHandler handler_;
  Gate gate_;
  // A gauge the server counts open connections into. It lives as long as the fixture, beyond
  // the server: a connection closed by a client at the end of a test is counted out on an I/O
  // thread after the test body has ended, until TearDown stops the server.
  base::metrics::Gauge open_;
  std::unique_ptr<Server> server_;
};

TEST_F(HttpServerTest, KeepAliveServesRequestsInTurn) {
  start();
  auto c = connect();
  ASSERT_TRUE(c->send("GET /a/b?x=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  RawResponse r1 = c->readResponse();
  EXPECT_EQ(r1.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r1.body, "GET /a/b x=1 ");
  ASSERT_EQ(r1.headers.size(), 3u);
  EXPECT_EQ(r1.headers[0].first, "X-Method");
  EXPECT_EQ(r1.headers[1].first, "Date");
  EXPECT_EQ(r1.headers[1].second.size(), 29u);
  EXPECT_EQ(r1.headers[2], (std::pair<std::string, std::string>{"Content-Length", "13"}));

  ASSERT_TRUE(c->send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody"));
  EXPECT_EQ(c->readResponse().body, "POST /p  body");
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  start();
  auto c = connect();
  ASSERT_TRUE(
      c->send("GET /1 HTTP/1.1\r\nHost: t\r\n\r\n"
              "POST /2 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc\r\n"  // stray CRLF after a POST
              "GET /3 HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c->readResponse().body, "GET /1  ");
  EXPECT_EQ(c->readResponse().body, "POST /2  abc");
  EXPECT_EQ(c->readResponse().body, "GET /3  ");
}

TEST_F(HttpServerTest, RequestsArrivingInPiecesOrInBulkAreRead) {
  start();
  auto c = connect();
  // A byte at a time: each one is sent once the server has read the one before.
  for (char ch : std::string_view("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n")) {
    ASSERT_TRUE(c->send(std::string(1, ch)));
    ASSERT_TRUE(c->waitServerRead(server_->port()));
  }
  EXPECT_EQ(c->readResponse().body, "GET /slow  ");
  // Megabytes in one go, more than one read turn, with the next request right behind.
  const std::string big(5u << 20, 'b');
  ASSERT_TRUE(c->send("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) +
                      "\r\n\r\n" + big + "GET /after HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c->readResponse().body, "POST /big  5242880 bytes");
  EXPECT_EQ(c->readResponse().body, "GET /after  ");
}

TEST_F(HttpServerTest, RequestFieldsReachTheHandlerAsSent) {
  Request seen;
  handler_.onServe = [&](Request& r, Response&) { seen = r; };
  start();
  auto c = connect();
  ASSERT_TRUE(
      c->send("GET http://example.com/x%2Fy?q=1 HTTP/1.1\r\nhost: t\r\nX-Rep: 1\r\nx-rep:  2 \r\n\r\n"));
  c->readResponse();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "http://example.com/x%2Fy?q=1");
  EXPECT_EQ(seen.rawPath, "/x%2Fy");
  EXPECT_EQ(seen.rawQuery, "q=1");
  ASSERT_EQ(seen.headers.size(), 3u);
  EXPECT_EQ(seen.headers[0].name, "host");
  EXPECT_EQ(seen.headers[2].name, "x-rep");
  EXPECT_EQ(seen.headers[2].value, "2");
  EXPECT_EQ(seen.header("X-REP"), "1");
  EXPECT_EQ(seen.versionMinor, 1);

  // The next request on the connection sees only its own lines.
  ASSERT_TRUE(c->send("GET /next HTTP/1.1\r\nHost: u\r\n\r\n"));
  c->readResponse();
  ASSERT_EQ(seen.headers.size(), 1u);
  EXPECT_EQ(seen.headers[0].value, "u");
  EXPECT_EQ(seen.rawQuery, "");
}

TEST_F(HttpServerTest, AThrowingHandlerLosesItsConnectionOnly) {
  std::mutex mu;
  std::vector<std::string> logged;
  handler_.isBlocking = [](const Request& r) { return r.rawPath == "/throw-blocking"; };
  handler_.onServe = [](Request& r, Response& w) {
    if (r.rawPath.starts_with("/throw")) throw std::runtime_error("boom");
    w.body = "fine";
  };
  ServerOptions options;
  options.errorLog = [&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  };
  start(options);
  for (std::string path : {"/throw", "/throw-blocking"}) {
    auto c = connect();
    ASSERT_TRUE(c->send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_TRUE(c->closedByServer()) << path;
  }
  auto c = connect();
  ASSERT_TRUE(c->send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c->readResponse().body, "fine");
  std::lock_guard lock(mu);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].starts_with("http: panic serving 127.0.0.1:")) << logged[0];
  EXPECT_TRUE(logged[0].ends_with(": boom")) << logged[0];
}

TEST_F(HttpServerTest, AnyMethodTokenReachesTheHandler) {
  start();
  auto c = connect();
  for (std::string method : {"get", "FOO", "M-SEARCH", "PATCH", "OPTIONS"}) {
    ASSERT_TRUE(c->send(method + " /m HTTP/1.1\r\nHost: t\r\n\r\n"));
    RawResponse r = c->readResponse();
    EXPECT_EQ(r.status(), 200) << method;
    EXPECT_EQ(r.header("X-Method"), method);
  }
}

TEST_F(HttpServerTest, ConnectionCloseIsHonoured) {
  start();
  auto c = connect();
  ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  RawResponse r = c->readResponse();
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(c->closedByServer());
}

TEST_F(HttpServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  start();
  auto once = connect();
  ASSERT_TRUE(once->send("GET /old HTTP/1.0\r\n\r\n"));
  RawResponse r = once->readResponse();
  EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(r.header("Connection"), "<none>");
  EXPECT_TRUE(once->closedByServer());

  auto kept = connect();
  ASSERT_TRUE(kept->send("GET /1 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
  EXPECT_EQ(kept->readResponse().header("Connection"), "keep-alive");
  ASSERT_TRUE(kept->send("GET /2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(kept->readResponse().body, "GET /2  ");
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
  start();
  const std::string_view requests[] = {
      "GET / HTTP/1.1\r\n\r\n",                                    // no Host
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",              // two Hosts
      "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",                       // bad Host
      "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n",                     // bad escape
      "GET /a%4 HTTP/1.1\r\nHost: t\r\n\r\n",                      // short escape
      "GET foo HTTP/1.1\r\nHost: t\r\n\r\n",                       // not a target
      "GET / HTTP/1.1\r\nHost: t\r\nBad Header: x\r\n\r\n",        // blank in a name
      "GET / HTTP/1.1\r\nHost: t\r\nNoColon\r\n\r\n",              // no colon
      "GET / HTTP/2.0\r\nHost: t\r\n\r\n",                         // version
      "GET / HTTX/1.1\r\nHost: t\r\n\r\n",                         // protocol
      "G(T / HTTP/1.1\r\nHost: t\r\n\r\n",                         // method token
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\n",  // length
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "\x16\x03\x01\x02\x01\x01\x02\x01\xfc\x03\x03garbage\r\n\r\n",  // a TLS hello
  };
  for (std::string_view request : requests) {
    auto c = connect();
    ASSERT_TRUE(c->send(request));
    bool closed = false;
    EXPECT_EQ(c->readUntilClose(&closed), kBadRequest) << request;
    EXPECT_TRUE(closed) << request;
  }
  // Past an accepted head, a malformed chunked body gets the API's error body.
  for (std::string_view body : {"zz\r\n", "3\r\nabcXY\r\n"}) {
    auto c = connect();
    ASSERT_TRUE(
        c->send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(body)));
    bool closed = false;
    const std::string answer = c->readUntilClose(&closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"error\":\"malformed chunked body\",\"status\":400}\n"))
        << answer;
    EXPECT_TRUE(closed) << body;
  }
}

TEST_F(HttpServerTest, UnsupportedTransferCodingAndExpectation) {
  start();
  auto te = connect();
  ASSERT_TRUE(te->send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n"));
  bool closed = false;
  EXPECT_EQ(
      te->readUntilClose(&closed),
      "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "Unsupported transfer encoding");
  EXPECT_TRUE(closed);

  auto ex = connect();
  ASSERT_TRUE(ex->send("POST / HTTP/1.1\r\nHost: t\r\nExpect: something\r\nContent-Length: 3\r\n\r\n"));
  RawResponse r = ex->readResponse();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 417 Expectation Failed");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_TRUE(ex->closedByServer());
}

TEST_F(HttpServerTest, HeaderBlockOverTheLimitGets431) {
  start();
  auto big = connect();
  const std::string filler(1100 * 1024, 'a');
  big->send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + filler + "\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(big->readUntilClose(&closed),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large");
  EXPECT_TRUE(closed);

  // Many small lines count together.
  auto many = connect();
  std::string lines;
  for (int i = 0; i < 40000; ++i) lines += "X-Line-" + std::to_string(i) + ": value-value\r\n";
  many->send("GET / HTTP/1.1\r\nHost: t\r\n" + lines + "\r\n");
  EXPECT_EQ(many->readResponse().status(), 431);

  // Just over: a value of 1 MiB alone.
  auto over = connect();
  over->send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1u << 20, 'a') + "\r\n\r\n");
  EXPECT_EQ(over->readResponse().status(), 431);

  auto fits = connect();
  ASSERT_TRUE(fits->send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(900 * 1024, 'a') + "\r\n\r\n"));
  EXPECT_EQ(fits->readResponse().status(), 200);
}

TEST_F(HttpServerTest, BodyOverTheLimitGets413) {
  start();
  auto declared = connect();
  // Answered from the head alone: the 64 MiB + 1 bytes are never sent.
  ASSERT_TRUE(declared->send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 67108865\r\n\r\n"));
  RawResponse r = declared->readResponse();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 413 Request Entity Too Large");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(r.body, "{\"error\":\"request body too large\",\"status\":413}\n");
  EXPECT_TRUE(declared->closedByServer());

  // Exactly 64 MiB is accepted: the server asks for the body.
  auto exact = connect();
  ASSERT_TRUE(
      exact->send("POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 67108864\r\n\r\n"));
  EXPECT_EQ(exact->readExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
}

TEST_F(HttpServerTest, BodyLimitIsInclusive) {
  start(ServerOptions{.maxBodyBytes = 1000});
  auto c = connect();
  ASSERT_TRUE(c->send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x')));
  EXPECT_EQ(c->readResponse().body, "POST /  " + std::string(1000, 'x'));
  ASSERT_TRUE(c->send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n"));
  EXPECT_EQ(c->readResponse().status(), 413);
}

TEST_F(HttpServerTest, ChunkedBodyGrowingPastTheLimitGets413) {
  start(ServerOptions{.maxBodyBytes = 1000});
  auto c = connect();
  const std::string chunk(600, 'c');
  ASSERT_TRUE(
      c->send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk + "\r\n"));
  c->send("258\r\n" + chunk + "\r\n0\r\n\r\n");
  RawResponse r = c->readResponse();
  EXPECT_EQ(r.status(), 413);
  EXPECT_EQ(r.body, "{\"error\":\"request body too large\",\"status\":413}\n");
  EXPECT_TRUE(c->closedByServer());
}

// The handler's limit for the request, asked once the head is read: a declared length over it is
// refused before the body is sent, a chunked body as soon as it grows past it.
TEST_F(HttpServerTest, HandlerBodyLimitPerRequest) {
  handler_.limit = [](const Request& r) -> std::uint64_t { return r.rawPath == "/big" ? 2000 : 100; };
  start(ServerOptions{.maxBodyBytes = 1500});
  const std::string tooLarge = "{\"error\":\"request body too large\",\"status\":413}\n";
  struct Case {
    std::string path;
    std::size_t length;
    int status;
  } cases[] = {{"/small", 100, 200}, {"/small", 101, 413}, {"/big", 1500, 200}, {"/big", 1501, 413}};
  for (const Case& tc : cases) {
    auto c = connect();
    ASSERT_TRUE(c->send("POST " + tc.path +
                        " HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " +
                        std::to_string(tc.length) + "\r\n\r\n"));
    if (tc.status == 413) {
      RawResponse r = c->readResponse();  // at once, from the head alone
      EXPECT_EQ(r.status(), 413) << tc.path << " " << tc.length;
      EXPECT_EQ(r.body, tooLarge);
      EXPECT_TRUE(c->closedByServer());
      continue;
    }
    EXPECT_EQ(c->readExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c->send(std::string(tc.length, 'x')));
    EXPECT_EQ(c->readResponse().status(), 200) << tc.path << " " << tc.length;
  }
  // Chunked: answered when the chunk that passes the limit arrives, before the body ends.
  auto c = connect();
  ASSERT_TRUE(c->send("POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" +
                      std::string(64, 'c') + "\r\n40\r\n" + std::string(64, 'c') + "\r\n"));
  RawResponse r = c->readResponse();
  EXPECT_EQ(r.status(), 413);
  EXPECT_EQ(r.body, tooLarge);
}

// A chunked body framed with bare line feeds is refused with 400, the API's error body and a
// close as soon as the line feed is in, whether the bytes come at once or one at a time; the
// body time limit (a minute here) plays no part. The parser's tests cut the bytes every way.
TEST_F(HttpServerTest, ChunkedBodyWithBareLineFeedsIsRefusedAtOnce) {
  start();
  const std::string head = "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string body : {"5\nhello\n0\n\n", "5\r\nhello\n", "5\r\nhello\r\n0\n", "5;x=1\n"}) {
    for (const bool byteByByte : {false, true}) {
      auto c = connect();
      const std::string bytes = head + body;
      if (byteByByte) {
        // The server may refuse and stop reading before the last byte: a failed send is fine.
        for (const char b : bytes) {
          if (!c->send(std::string_view(&b, 1))) break;
        }
      } else {
        ASSERT_TRUE(c->send(bytes));
      }
      bool closed = false;
      const std::string answer = c->readUntilClose(&closed);
      EXPECT_TRUE(closed) << body;
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << body << answer;
      EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"error\":\"malformed chunked body\",\"status\":400}\n"))
          << answer;
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    }
  }
  // A bad head is still answered in plain text.
  auto c = connect();
  ASSERT_TRUE(c->send("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
  EXPECT_EQ(c->readUntilClose(), kBadRequest);
}

// Unfinished requests together may hold only the budget; past it the oldest is closed (without
// an answer) and the newer one completes. One I/O thread: "oldest" is kept per thread.
// The newer request alone stays far below the budget however its bytes arrive (a buffer may
// hold up to twice what it was given), so only the pair can exceed it; the older one may exceed
// it alone, which closes it just the same. Both stay unfinished until the older one is closed,
// so the pair is over the budget at some point whatever order the server reads them in.
TEST_F(HttpServerTest, ConnectionBudgetClosesTheOldestUnfinishedRequest) {
  start(ServerOptions{.ioThreads = 1, .connectionBudgetBytes = 72 * 1024});
  auto oldest = connect();
  ASSERT_TRUE(oldest->send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 131072\r\n\r\n" +
                           std::string(60 * 1024, 'a')));
  auto newer = connect();
  ASSERT_TRUE(newer->send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 24576\r\n\r\n" +
                          std::string(16 * 1024, 'b')));
  EXPECT_TRUE(oldest->closedByServer());
  ASSERT_TRUE(newer->send(std::string(8 * 1024, 'b')));
  EXPECT_EQ(newer->readResponse().body, "POST /b  24576 bytes");
  // Heads count too: a head of 56 KiB and one of 20 KiB do not fit together.
  auto slowHead = connect();
  ASSERT_TRUE(slowHead->send("GET /h HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(56 * 1024, 'p')));
  auto otherHead = connect();
  ASSERT_TRUE(otherHead->send("GET /h HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(20 * 1024, 'q')));
  EXPECT_TRUE(slowHead->closedByServer());
  ASSERT_TRUE(otherHead->send("\r\n\r\n"));
  EXPECT_EQ(otherHead->readResponse().status(), 200);
}

TEST_F(HttpServerTest, ChunkedBodyIsJoined) {
  start();
  auto c = connect();
  ASSERT_TRUE(
      c->send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n"
              "GET /next HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c->readResponse().body, "POST /c  hello world");
  EXPECT_EQ(c->readResponse().body, "GET /next  ");
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  start();
  auto c = connect();
  ASSERT_TRUE(c->send("PUT /u HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(c->readExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c->send("12345"));
  EXPECT_EQ(c->readResponse().body, "PUT /u  12345");
}

TEST_F(HttpServerTest, RepeatedResponseHeadersKeepTheirOrder) {
  handler_.onServe = [](Request&, Response& w) {
    w.add("Vary", "Origin");
    w.add("Allow", "GET");
    w.add("Vary", "Access-Control-Request-Method");
    w.add("Allow", "DELETE");
    w.status = 405;
  };
  start();
  auto c = connect();
  ASSERT_TRUE(c->send("PUT / HTTP/1.1\r\nHost: t\r\n\r\n"));
  RawResponse r = c->readResponse();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_TRUE(r.head.find("\r\nVary: Origin\r\nAllow: GET\r\nVary: Access-Control-Request-Method\r\n"
                          "Allow: DELETE\r\nDate: ") != std::string::npos)
      << r.head;
  EXPECT_EQ(r.header("Content-Length"), "0");
}

TEST_F(HttpServerTest, NoBodyForHeadAnd204And304) {
  handler_.onServe = [](Request& r, Response& w) {
    if (r.rawPath == "/204") w.status = 204;
    if (r.rawPath == "/304") w.status = 304;
    if (r.rawPath != "/empty") w.body = "hello";
  };
  start();
  auto c = connect();
  ASSERT_TRUE(c->send("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  RawResponse head = c->readResponse(true);
  EXPECT_EQ(head.header("Content-Length"), "5");
  ASSERT_TRUE(c->send("HEAD /empty HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c->readResponse(true).header("Content-Length"), "<none>");
  for (std::string path : {"/204", "/304"}) {
    ASSERT_TRUE(c->send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    RawResponse r = c->readResponse(true);
    EXPECT_EQ(r.status(), std::stoi(path.substr(1)));
    EXPECT_EQ(r.header("Content-Length"), "<none>");
  }
  // Nothing stray is left on the connection: the next answer starts right away.
  ASSERT_TRUE(c->send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  RawResponse after = c->readResponse();
  EXPECT_EQ(after.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(after.body, "hello");
}

// Threads of this process, as the kernel counts them.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(HttpServerTest, WaitingHandlersHoldNoThreadAndDelayNoOtherRequest) {
  // Every request to /slow waits until `release` ends; a waiting coroutine holds no thread.
  const base::Scope release = base::Scope::root();
  handler_.waitFor = [release](const Request& r) -> base::Task<void> {
    if (r.rawPath == "/slow") co_await sleepUntil(release, base::Scope::Clock::now() + 30s);
  };
  start(ServerOptions{.ioThreads = 1});
  auto warm = connect();  // the server's threads exist once it has answered
  ASSERT_TRUE(warm->send("GET /warm HTTP/1.1\r\nHost: t\r\n\r\n"));
  warm->readResponse();
  const std::size_t threadsBefore = threadCount();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(connect());
    ASSERT_TRUE(slow.back()->send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  ASSERT_TRUE(handler_.waiting.waitFor(200));
  auto fast = connect();
  ASSERT_TRUE(fast->send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(fast->readResponse().body, "GET /fast  ");
  EXPECT_EQ(threadCount(), threadsBefore);
  release.cancel();
  for (auto& c : slow) EXPECT_EQ(c->readResponse().body, "GET /slow  ");
}

struct ScopeProbe {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  std::optional<base::Error> reason;
  bool finished = false;
};

TEST_F(HttpServerTest, ClientGoingAwayCancelsTheBlockingRequest) {
  auto probe = std::make_shared<ScopeProbe>();
  handler_.isBlocking = [](const Request&) { return true; };
  handler_.onServe = [probe](Request& r, Response&) {
    {
      std::lock_guard lock(probe->mu);
      probe->entered = true;
      probe->cv.notify_all();
    }
    r.scope.waitUntil(base::Scope::Clock::now() + 10s);
    std::lock_guard lock(probe->mu);
    probe->reason = r.scope.reason();
    probe->finished = true;
    probe->cv.notify_all();
  };
  start();
  for (bool reset : {false, true}) {
    {
      std::lock_guard lock(probe->mu);
      probe->entered = probe->finished = false;
    }
    auto c = connect();
    ASSERT_TRUE(c->send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::unique_lock lock(probe->mu);
    ASSERT_TRUE(probe->cv.wait_for(lock, 5s, [&] { return probe->entered; }));
    lock.unlock();
    if (reset) {
      c->reset();
    } else {
      c.reset();
    }
    lock.lock();
    ASSERT_TRUE(probe->cv.wait_for(lock, 5s, [&] { return probe->finished; })) << "reset=" << reset;
    ASSERT_TRUE(probe->reason.has_value());
    EXPECT_EQ(probe->reason->text(), "context canceled");
  }
}

TEST_F(HttpServerTest, BytesArrivingDuringABlockingRequestAreTheNextRequest) {
  std::atomic<bool> cancelled{false};
  handler_.isBlocking = [](const Request& r) { return r.rawPath == "/first"; };
  handler_.onServe = [&](Request& r, Response& w) {
    if (r.rawPath == "/first") {
      gate_.enter();
      cancelled = r.scope.done();
    }
    w.body = r.rawPath;
  };
  start();
  auto c = connect();
  ASSERT_TRUE(c->send("GET /first HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate_.waitEntered(1));
  ASSERT_TRUE(c->send("GET /second HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(c->waitServerRead(server_->port()));  // the second request is read while the first runs
  gate_.open();
  EXPECT_EQ(c->readResponse().body, "/first");
  EXPECT_EQ(c->readResponse().body, "/second");
  EXPECT_FALSE(cancelled);
}

TEST_F(HttpServerTest, AbruptAndBrokenClientsLeaveTheServerServing) {
  start();
  {
    auto midHead = connect();
    midHead->send("GET / HTTP/1.1\r\nHo");
    midHead->reset();
    auto midBody = connect();
    midBody->send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc");
    midBody->reset();
    auto halfClosed = connect();
    halfClosed->send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc");
    halfClosed->shutdownWrite();
    EXPECT_TRUE(halfClosed->closedByServer());
    auto gone = connect();
    gone->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    gone->reset();
  }
  // One byte at a time.
  auto dribble = connect();
  for (char ch : std::string_view("GET /slowly HTTP/1.1\r\nHost: t\r\n\r\n")) {
    ASSERT_TRUE(dribble->send(std::string_view(&ch, 1)));
  }
  EXPECT_EQ(dribble->readResponse().body, "GET /slowly  ");
}

TEST_F(HttpServerTest, StopCancelsRequestsInFlightAndClosesConnections) {
  auto probe = std::make_shared<ScopeProbe>();
  handler_.isBlocking = [](const Request&) { return true; };
  handler_.onServe = [probe](Request& r, Response&) {
    {
      std::lock_guard lock(probe->mu);
      probe->entered = true;
      probe->cv.notify_all();
    }
    r.scope.waitUntil(base::Scope::Clock::now() + 10s);
    std::lock_guard lock(probe->mu);
    probe->reason = r.scope.reason();
  };
  start();
  auto idle = connect();
  auto busy = connect();
  ASSERT_TRUE(busy->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  {
    std::unique_lock lock(probe->mu);
    ASSERT_TRUE(probe->cv.wait_for(lock, 5s, [&] { return probe->entered; }));
  }
  // The pipelined bytes end the watch, so only stop() itself can cancel this request.
  ASSERT_TRUE(busy->send("GET /next HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(busy->waitServerRead(server_->port()));
  const auto before = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  {
    std::lock_guard lock(probe->mu);
    ASSERT_TRUE(probe->reason.has_value());
    EXPECT_EQ(probe->reason->text(), "context canceled");
  }
  EXPECT_TRUE(idle->closedByServer());
  EXPECT_TRUE(server_->wait().has_value());
}

// Waits until the gauge reads `n` (connections are counted until their object is gone, buffers
// and all).
bool gaugeReaches(const base::metrics::Gauge& g, std::int64_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (g.value() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// An answer far larger than the socket buffers, for a client that does not read it.
constexpr std::size_t kLargeAnswer = std::size_t{16} << 20;

// The write limit counts from the last write the client took: a client that never reads is
// closed once the buffers between are full, one that reads steadily gets the whole answer even
// though it takes several times the limit.
TEST_F(HttpServerTest, WriteTimeoutClosesAnAnswerThatStopsMoving) {
  base::metrics::Gauge& open = open_;
  handler_.onServe = [](Request&, Response& w) { w.body.assign(kLargeAnswer, 'x'); };
  start(ServerOptions{.writeTimeout = 500ms, .openConnections = &open});

  auto stalled = std::make_unique<RawClient>(server_->port(), 4096);
  ASSERT_TRUE(stalled->send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(stalled->waitServerRead(server_->port()));  // the connection is counted by now
  ASSERT_TRUE(gaugeReaches(open, 0));
  bool closed = false;
  const std::string got = stalled->readUntilClose(&closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(got.size(), kLargeAnswer);

  auto steady = connect();
  ASSERT_TRUE(steady->send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto started = std::chrono::steady_clock::now();
  std::size_t received = 0;
  while (received < kLargeAnswer) {
    const std::size_t n = steady->discardSome(64 << 10);
    ASSERT_GT(n, 0u) << "closed after " << received << " bytes";
    received += n;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(std::chrono::steady_clock::now() - started, 500ms);  // the limit was passed in all
  EXPECT_EQ(open.value(), 1);
}

// A graceful stop waits for requests in flight only up to its deadline: then every connection
// still open is cut, counted, and wait() returns. A handler that does not come back within the
// short grace after the cut is reported, so that the process can say its change may be lost.
TEST_F(HttpServerTest, GracefulStopCutsWhatStillRunsAtItsDeadline) {
  handler_.isBlocking = [](const Request& r) { return r.rawPath == "/hang"; };
  handler_.onServe = [this](Request& r, Response& w) {
    if (r.rawPath == "/hang") gate_.enter();  // ignores its scope: comes back when the test says
    w.body.assign(r.rawPath == "/big" ? kLargeAnswer : 1, 'x');
  };
  base::metrics::Gauge& open = open_;
  start(ServerOptions{.writeTimeout = 0ms, .shutdownTimeout = 300ms, .openConnections = &open});

  // An answer nobody reads, and an idle connection: the idle one closes at once, the other at
  // the deadline; the handler had come back, so nothing is left running.
  auto idle = connect();
  ASSERT_TRUE(idle->send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_EQ(idle->readResponse().body, "x");
  auto stalled = std::make_unique<RawClient>(server_->port(), 4096);
  ASSERT_TRUE(stalled->send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(stalled->waitServerRead(server_->port()));
  auto before = std::chrono::steady_clock::now();
  server_->shutdown();
  EXPECT_TRUE(idle->closedByServer());
  EXPECT_TRUE(server_->wait().has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  StopReport report = server_->stopReport();
  EXPECT_TRUE(report.deadlinePassed);
  EXPECT_EQ(report.connectionsCut, 1u);
  EXPECT_EQ(report.requestsCut, 1u);
  EXPECT_EQ(report.handlersLeft, 0u);
  EXPECT_EQ(open.value(), 0);

  // A handler that hangs past the cut: wait() returns after the grace and reports it.
  server_.reset();
  start(ServerOptions{.shutdownTimeout = 300ms});
  auto hung = connect();
  ASSERT_TRUE(hung->send("GET /hang HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate_.waitEntered(1));
  before = std::chrono::steady_clock::now();
  server_->shutdown();
  EXPECT_TRUE(server_->wait().has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms + kCutGrace);
  report = server_->stopReport();
  EXPECT_TRUE(report.deadlinePassed);
  EXPECT_EQ(report.connectionsCut, 1u);
  EXPECT_EQ(report.requestsCut, 1u);
  EXPECT_EQ(report.handlersLeft, 1u);
  EXPECT_TRUE(hung->closedByServer());
  gate_.open();

  // Nothing running: the stop ends at once, with nothing to report.
  server_.reset();
  start(ServerOptions{.shutdownTimeout = 10s});
  auto quiet = connect();
  ASSERT_TRUE(quiet->send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_EQ(quiet->readResponse().body, "x");
  before = std::chrono::steady_clock::now();
  server_->shutdown();
  EXPECT_TRUE(server_->wait().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  report = server_->stopReport();
  EXPECT_FALSE(report.deadlinePassed);
  EXPECT_EQ(report.connectionsCut, 0u);
}

}  // namespace
}  // namespace net::http
