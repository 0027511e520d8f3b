#include "net/client/client.h"
#include "base/async.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "support/fake_http_server.h"

namespace {

using base::Scope;
using net::http::Client;
using net::http::OutRequest;
using net::http::OutResponse;
using testing_http::Conn;
using testing_http::FakeServer;
using testing_http::Request;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string* findHeader(const OutResponse& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (base::text::equalFold(h.name, name)) return &h.value;
  }
  return nullptr;
}

// A port on which nothing listens: bound once, then released.
int closedPort() {
  FakeServer probe([](Conn&, const Request&) {});
  return probe.port();
}

std::string errorText(const base::Result<OutResponse>& r) {
  return r ? "<no error>" : r.error().text();
}

TEST(OutboundTest, AnswerOfAnyStatusIsAResponse) {
  FakeServer server([](Conn& c, const Request& req) {
    if (req.target == "/missing") {
      c.reply(404, "not here", "X-Reason:  gone \r\n");
    } else {
      c.reply(302, "", "Location: /elsewhere\r\n");
    }
  });
  const Client client;
  const Scope scope = Scope::root();

  const auto missing = base::runSync(client.send(scope, {.url = server.url("/missing")}));
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "not here");
  EXPECT_FALSE(missing->truncated);
  ASSERT_NE(findHeader(*missing, "x-reason"), nullptr);
  EXPECT_EQ(*findHeader(*missing, "x-reason"), "gone");

  // Redirects are answers, not instructions.
  const auto moved = base::runSync(client.send(scope, {.url = server.url("/old")}));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(OutboundTest, SendsExactlyTheCallersHeadersAndBody) {
  FakeServer server([](Conn& c, const Request&) { c.reply(202, R"({"id":"x"})"); });
  const Client client;
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);

  OutRequest post{
      .method = "POST",
      .url = server.url("/generate/async?x=1"),
      .headers = {{"Content-Type", "application/json"}, {"Client-Agent", "gallery:1"}, {"apikey", "k"}},
      .body = big};
  const auto r = base::runSync(client.send(Scope::root(), post));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, R"({"id":"x"})");

  // Empty and blank values go out as empty headers; libcurl would drop a line "Name:   ".
  OutRequest emptyPut{.method = "PUT",
                      .url = server.url("/empty"),
                      .headers = {{"X-Empty", ""}, {"X-Blank", " \t "}, {"X-Padded", "  v  "}}};
  ASSERT_TRUE(base::runSync(client.send(Scope::root(), emptyPut)));

  const auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/generate/async?x=1");
  EXPECT_TRUE(got[0].body == big) << "body of " << got[0].body.size() << " bytes differs";
  // Names go out as given; nothing else is added but the Host and the length.
  std::vector<std::string> names;
  for (const auto& [name, value] : got[0].headers) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Host", "Content-Type", "Client-Agent", "apikey", "Content-Length"}));
  EXPECT_EQ(*got[0].header("Content-Length"), std::to_string(big.size()));

  EXPECT_EQ(got[1].method, "PUT");
  EXPECT_EQ(*got[1].header("Content-Length"), "0");
  ASSERT_NE(got[1].header("X-Empty"), nullptr);
  EXPECT_EQ(*got[1].header("X-Empty"), "");
  ASSERT_NE(got[1].header("X-Blank"), nullptr);
  EXPECT_EQ(base::text::trim(*got[1].header("X-Blank")), "");
  ASSERT_NE(got[1].header("X-Padded"), nullptr);
  EXPECT_EQ(base::text::trim(*got[1].header("X-Padded")), "v");
  EXPECT_EQ(got[1].header("Content-Type"), nullptr);
  EXPECT_EQ(got[1].header("Accept"), nullptr);
  EXPECT_EQ(got[1].header("Expect"), nullptr);
  EXPECT_EQ(got[1].header("User-Agent"), nullptr);
}

TEST(OutboundTest, ReusesConnectionsAcrossCallsAndThreads) {
  FakeServer server([](Conn& c, const Request&) { c.reply(200, "ok"); });
  const Client client;
  ASSERT_TRUE(base::runSync(client.send(Scope::root(), {.url = server.url("/a")})));
  std::thread other(
      [&] { EXPECT_TRUE(base::runSync(client.send(Scope::root(), {.url = server.url("/b")}))); });
  other.join();
  ASSERT_TRUE(base::runSync(client.send(Scope::root(), {.url = server.url("/c")})));
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].connection, got[1].connection);
  EXPECT_EQ(got[1].connection, got[2].connection);
  EXPECT_EQ(server.connections(), 1);
}

TEST(OutboundTest, PooledConnectionClosedByThePeerIsNotReused) {
  FakeServer server([](Conn& c, const Request&) {
    c.reply(200, "ok");  // no "Connection: close": the client learns of the close only from the socket
    c.close();
  });
  const Client client;
  for (int i = 0; i < 3; ++i) {
    const auto r =
        base::runSync(client.send(Scope::root(), {.method = "POST", .url = server.url("/x"), .body = "{}"}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(server.connections(), 3);
}

TEST(OutboundTest, ManyThreadsShareOneClient) {
  FakeServer server([](Conn& c, const Request& req) { c.reply(200, req.target); });
  const Client client;
  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        const auto r = base::runSync(client.send(Scope::root(), {.url = server.url(path)}));
        if (r && r->status == 200 && r->body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 30);
}

// The time bounds below are generous ceilings on "promptly", not measurements of speed.
TEST(OutboundTest, ClientTimeLimitEndsTheExchange) {
  FakeServer server([](Conn& c, const Request&) { c.stall(10s); });
  const Client client(150ms);
  const auto start = Clock::now();
  const auto r = base::runSync(client.send(Scope::root(), {.url = server.url("/slow")}));
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(errorText(r),
            "Get \"" + server.url("/slow") +
                "\": net/http: request canceled (Client.Timeout exceeded while awaiting headers)");
}

TEST(OutboundTest, ScopeDeadlineAbandonsTheExchange) {
  FakeServer server([](Conn& c, const Request&) { c.stall(10s); });
  const Client client;
  const Scope scope = Scope::root().withTimeout(100ms);
  const auto r =
      base::runSync(client.send(scope, {.method = "POST", .url = server.url("/slow"), .body = "{}"}));
  EXPECT_LT(Clock::now(), *scope.deadline() + 1s);
  EXPECT_EQ(errorText(r), "Post \"" + server.url("/slow") + "\": context deadline exceeded");
}

TEST(OutboundTest, ScopeCancelAbandonsTheExchange) {
  FakeServer server([](Conn& c, const Request&) { c.stall(10s); });
  const Client client;
  const Scope root = Scope::root();
  const Scope scope = root.withTimeout(1h);
  Clock::time_point cancelledAt;
  std::thread canceller([&] {
    server.waitForRequests(1);
    cancelledAt = Clock::now();
    root.cancel();
  });
  const auto r = base::runSync(client.send(scope, {.url = server.url("/slow")}));
  const auto returnedAt = Clock::now();
  canceller.join();
  EXPECT_LT(returnedAt - cancelledAt, 1s);
  EXPECT_EQ(errorText(r), "Get \"" + server.url("/slow") + "\": context canceled");

  // A scope that has already ended sends nothing.
  const auto again = base::runSync(client.send(scope, {.url = server.url("/never")}));
  EXPECT_EQ(errorText(again), "Get \"" + server.url("/never") + "\": context canceled");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(OutboundTest, BodyCutShortIsReturnedTruncated) {
  FakeServer server([](Conn& c, const Request& req) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    if (req.target == "/stall") {
      c.stall(10s);
    } else {
      c.close();
    }
  });
  const Client client;
  const auto closed = base::runSync(client.send(Scope::root(), {.url = server.url("/closed")}));
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_EQ(closed->status, 200);
  EXPECT_EQ(closed->body, "0123456789");
  EXPECT_TRUE(closed->truncated);

  // The status arrived before the scope ended, so what was read is the answer.
  const Scope scope = Scope::root().withTimeout(150ms);
  const auto stalled = base::runSync(client.send(scope, {.url = server.url("/stall")}));
  EXPECT_LT(Clock::now(), *scope.deadline() + 1s);
  ASSERT_TRUE(stalled) << stalled.error().text();
  EXPECT_EQ(stalled->body, "0123456789");
  EXPECT_TRUE(stalled->truncated);
}

TEST(OutboundTest, HeaderBlockCutShortIsAnError) {
  FakeServer server([](Conn& c, const Request& req) {
    c.write(req.target == "/status" ? "HTTP/1.1 2" : "HTTP/1.1 200 OK\r\nContent-Le");
    c.close();
  });
  const Client client;
  // Not even a whole status line: as good as nothing.
  const auto status = base::runSync(client.send(Scope::root(), {.url = server.url("/status")}));
  EXPECT_EQ(errorText(status), "Get \"" + server.url("/status") + "\": EOF");
  // A status line without the rest of its head is no answer either, not an empty 200.
  const auto headers = base::runSync(client.send(Scope::root(), {.url = server.url("/headers")}));
  EXPECT_EQ(errorText(headers), "Get \"" + server.url("/headers") + "\": unexpected EOF");
}

TEST(OutboundTest, BodyBeyondTheLimitIsCutAndTheConnectionDropped) {
  constexpr std::size_t kLimit = 64 << 10;
  const std::string body(8 << 20, 'x');
  FakeServer server([&](Conn& c, const Request& req) {
    if (req.target == "/chunked") {
      c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      const std::string chunk = "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
      for (int i = 0; i < 128 && !c.failed(); ++i) c.write(chunk);
    } else {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    c.close();
  });
  const Client client(std::chrono::seconds(30), kLimit);
  for (const char* path : {"/length", "/chunked"}) {
    const auto r = base::runSync(client.send(Scope::root(), {.url = server.url(path)}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), kLimit) << path;
    EXPECT_TRUE(r->truncated);
  }
  // An answer of exactly the limit is whole.
  FakeServer exact([&](Conn& c, const Request&) { c.reply(200, std::string(kLimit, 'z')); });
  const auto whole = base::runSync(client.send(Scope::root(), {.url = exact.url("/")}));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->body.size(), kLimit);
  EXPECT_FALSE(whole->truncated);
}

TEST(OutboundTest, ConnectionFailuresInGoWords) {
  FakeServer server([](Conn& c, const Request&) { c.close(); });
  const Client client;
  const auto eof = base::runSync(client.send(Scope::root(), {.url = server.url("/x")}));
  EXPECT_EQ(errorText(eof), "Get \"" + server.url("/x") + "\": EOF");

  const std::string port = std::to_string(closedPort());
  const auto refused = base::runSync(
      client.send(Scope::root(), {.url = "http://127.0.0.1:" + port + "/api/v2/status/models"}));
  EXPECT_EQ(errorText(refused), "Get \"http://127.0.0.1:" + port +
                                    "/api/v2/status/models\": dial tcp 127.0.0.1:" + port +
                                    ": connect: connection refused");

  // A password in the URL never reaches an error text.
  const auto withPassword = base::runSync(
      client.send(Scope::root(), {.method = "DELETE", .url = "http://me:s3cret@127.0.0.1:" + port + "/"}));
  EXPECT_EQ(errorText(withPassword), "Delete \"http://me:***@127.0.0.1:" + port +
                                         "/\": dial tcp 127.0.0.1:" + port + ": connect: connection refused");
}

TEST(OutboundTest, RequestsThatCannotBeSentFailBeforeSending) {
  FakeServer server([](Conn& c, const Request&) { c.reply(200, "ok"); });
  const Client client;
  struct Case {
    OutRequest req;
    std::string want;
  };
  const std::string ok = server.url("/x");
  const std::vector<Case> cases = {
      {{.url = "ftp://127.0.0.1/file"}, R"(Get "ftp://127.0.0.1/file": unsupported protocol scheme "ftp")"},
      {{.url = "/relative/path"}, R"(Get "/relative/path": unsupported protocol scheme "")"},
      {{.url = "http:///nohost"}, R"(Get "http:///nohost": http: no Host in request URL)"},
      {{.url = "http://[::1/x"}, R"(parse "http://[::1/x": missing ']' in host)"},
      {{.url = "http://127.0.0.1:abc/"}, R"(parse "http://127.0.0.1:abc/": invalid port ":abc" after host)"},
      {{.url = "http://127.0.0.1/a%zzb"}, R"(parse "http://127.0.0.1/a%zzb": invalid URL escape "%zz")"},
      {{.url = "http://127.0.0.1/a\nb"},
       R"(parse "http://127.0.0.1/a\nb": net/url: invalid control character in URL)"},
      {{.url = "://x"}, R"(parse "://x": missing protocol scheme)"},
      {{.method = "BAD METHOD", .url = ok}, R"(net/http: invalid method "BAD METHOD")"},
      {{.url = ok, .headers = {{"apikey", "k\r\nX-Injected: 1"}}},
       "Get \"" + ok + R"(": net/http: invalid header field value for "Apikey")"},
      {{.url = ok, .headers = {{"Bad Name", "v"}}},
       "Get \"" + ok + R"(": net/http: invalid header field name "Bad Name")"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(base::runSync(client.send(Scope::root(), c.req))), c.want);
  EXPECT_TRUE(server.requests().empty());
}

TEST(OutboundTest, ProxyFromTheEnvironmentIsIgnored) {
  FakeServer proxy([](Conn& c, const Request&) { c.reply(200, "from proxy"); });
  FakeServer server([](Conn& c, const Request&) { c.reply(200, "direct"); });
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.url("").c_str(), 1);
  ::setenv("ALL_PROXY", proxy.url("").c_str(), 1);
  const Client client;
  const auto r = base::runSync(client.send(Scope::root(), {.url = server.url("/x")}));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "direct");
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
