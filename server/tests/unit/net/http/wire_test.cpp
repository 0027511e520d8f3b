// Request-target splitting, query decoding, header helpers and the response head, without
// sockets.

#include <gtest/gtest.h>

#include "net/http/server.h"
#include "net/http/wire.h"

namespace net::http {
namespace {

TEST(HttpWire, SplitTarget) {
  struct Case {
    std::string_view method, target;
    bool ok;
    std::string_view path, query;
  };
  const Case cases[] = {
      {"GET", "/api/models?x=1&y=2", true, "/api/models", "x=1&y=2"},
      {"GET", "/p?", true, "/p", ""},
      {"GET", "/a?b?c", true, "/a", "b?c"},
      {"GET", "/a%2Fb/%7e", true, "/a%2Fb/%7e", ""},
      {"GET", "/a:b", true, "/a:b", ""},
      {"GET", "/a#frag", true, "/a#frag", ""},
      {"GET", "/q?%zz", true, "/q", "%zz"},  // the query is not checked here
      {"GET", "*", true, "*", ""},
      {"GET", "http://example.com/p/q?z=1", true, "/p/q", "z=1"},
      {"GET", "http://example.com", true, "", ""},
      {"GET", "http://example.com?k", true, "", "k"},
      {"GET", "mailto:x", true, "", ""},
      {"CONNECT", "example.com:443", true, "", ""},
      {"GET", "/a%zz", false, "", ""},
      {"GET", "/a%4", false, "", ""},
      {"GET", "/a%", false, "", ""},
      {"GET", "foo", false, "", ""},
      {"GET", "1http://x/", false, "", ""},
      {"GET", ":x", false, "", ""},
      {"GET", "http://ho%zzst/", false, "", ""},
      {"GET", "", false, "", ""},
  };
  for (const Case& c : cases) {
    const auto parts = wire::splitTarget(c.method, c.target);
    ASSERT_EQ(parts.has_value(), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(parts->path, c.path) << c.target;
    EXPECT_EQ(parts->query, c.query) << c.target;
  }
}

TEST(HttpWire, HasToken) {
  EXPECT_TRUE(wire::hasToken("close", "close"));
  EXPECT_TRUE(wire::hasToken("Keep-Alive, Upgrade", "keep-alive"));
  EXPECT_TRUE(wire::hasToken("foo,\tCLOSE", "close"));
  EXPECT_FALSE(wire::hasToken("closed", "close"));
  EXPECT_FALSE(wire::hasToken("enclose", "close"));
  EXPECT_FALSE(wire::hasToken("", "close"));
}

TEST(HttpWire, QueryDecodesLikeAFormAndTakesTheFirstValue) {
  struct Case {
    std::string_view rawQuery, name, want;
  };
  const Case cases[] = {
      {"a=1&a=2", "a", "1"},
      {"a=x+y%21", "a", "x y!"},
      {"%61=decoded+key", "a", "decoded key"},
      {"a=%zz&a=second", "a", "second"},  // a bad escape skips the pair
      {"a%zz=1&a=2", "a", "2"},
      {"a=1;b=2&a=3", "a", "3"},  // a pair holding ";" is skipped
      {"b=1&&a", "a", ""},
      {"b=1", "a", ""},
      {"=v&x=1", "", "v"},
      {"a=%E2%9C%93", "a", "\xE2\x9C\x93"},
      {"a=b=c", "a", "b=c"},
  };
  for (const Case& c : cases) {
    Request r;
    r.rawQuery = c.rawQuery;
    EXPECT_EQ(r.query(c.name), c.want) << c.rawQuery;
  }
}

TEST(HttpWire, RequestHeaderIgnoresAsciiCase) {
  Request r;
  r.headers = {{"X-Wallet-Address", "0xabc"}, {"x-wallet-address", "second"}, {"Origin", ""}};
  EXPECT_EQ(r.header("x-WALLET-address"), "0xabc");
  EXPECT_EQ(r.header("Origin"), "");
  EXPECT_EQ(r.header("Missing"), "");
}

TEST(HttpWire, ResponseSetAddGet) {
  Response w;
  w.add("Vary", "Origin");
  w.add("X-A", "1");
  w.add("vary", "Accept");
  EXPECT_EQ(w.get("VARY"), "Origin");
  w.set("Content-Type", "text/plain");
  w.set("content-type", "application/json");
  w.set("Vary", "*");
  ASSERT_EQ(w.headers.size(), 3u);
  EXPECT_EQ(w.headers[0].name, "Vary");
  EXPECT_EQ(w.headers[0].value, "*");
  EXPECT_EQ(w.headers[1].name, "X-A");
  EXPECT_EQ(w.headers[2].value, "application/json");
  EXPECT_EQ(w.get("missing"), "");
}

// The head with the Date line blanked out, for exact comparison.
std::string headOf(const Response& w, wire::HeadContext& ctx, bool* withBody = nullptr) {
  std::string out;
  const bool body = wire::writeHead(out, w, ctx);
  if (withBody) *withBody = body;
  const std::size_t at = out.find("Date: ");
  if (at != std::string::npos) out.replace(at + 6, 29, "D");
  return out;
}

TEST(HttpWire, WriteHead) {
  Response w;
  w.status = 201;
  w.add("Vary", "Origin");
  w.add("X-Split", " a\r\nb ");
  w.add("Bad Name", "dropped");
  w.add("Content-Length", "999");
  w.add("Vary", "Accept");
  w.body = "hello";
  wire::HeadContext ctx;
  bool withBody = false;
  EXPECT_EQ(headOf(w, ctx, &withBody),
            "HTTP/1.1 201 Created\r\nVary: Origin\r\nX-Split: a  b\r\nVary: Accept\r\nDate: D\r\n"
            "Content-Length: 5\r\n\r\n");
  EXPECT_TRUE(withBody);

  wire::HeadContext head;
  head.head = true;
  EXPECT_EQ(headOf(w, head, &withBody).find("Content-Length: 5\r\n") != std::string::npos, true);
  EXPECT_FALSE(withBody);

  Response empty;
  wire::HeadContext head2;
  head2.head = true;
  EXPECT_EQ(headOf(empty, head2), "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n");

  Response notModified;
  notModified.status = 304;
  notModified.body = "ignored";
  wire::HeadContext plain;
  EXPECT_EQ(headOf(notModified, plain, &withBody), "HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n");
  EXPECT_FALSE(withBody);
}

TEST(HttpWire, WriteHeadConnectionAndStatusLine) {
  Response w;
  wire::HeadContext closing;
  closing.closeAfter = true;
  EXPECT_EQ(headOf(w, closing),
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  wire::HeadContext old;
  old.http11 = false;
  old.closeAfter = true;
  EXPECT_EQ(headOf(w, old), "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n");

  wire::HeadContext kept;
  kept.http11 = false;
  kept.keepAlive10 = true;
  EXPECT_EQ(headOf(w, kept),
            "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");

  Response asksClose;
  asksClose.add("Connection", "close");
  wire::HeadContext ctx;
  EXPECT_EQ(headOf(asksClose, ctx),
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(ctx.closeAfter);

  Response odd;
  odd.status = 599;
  wire::HeadContext c2;
  EXPECT_TRUE(headOf(odd, c2).starts_with("HTTP/1.1 599 status code 599\r\n"));
  odd.status = 42;
  EXPECT_TRUE(headOf(odd, c2).starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
}

TEST(HttpWire, DateLooksLikeAnHttpDate) {
  const std::string_view d = wire::httpDate();
  ASSERT_EQ(d.size(), 29u);
  EXPECT_EQ(d.substr(3, 2), ", ");
  EXPECT_EQ(d.substr(25), " GMT");
  EXPECT_EQ(d[19], ':');
}

}  // namespace
}  // namespace net::http
