// The request parser on buffers, as the fuzz target drives it: outcomes, statuses, what the
// request carries, and the same request whether the bytes arrive at once or in pieces.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "net/http/parser.h"

namespace net::http::detail {
namespace {

constexpr Limits kLimits{1024, 16};

TEST(HttpParse, OutcomesAndStatuses) {
  struct Case {
    std::string bytes;
    Parse result;
    int status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", Parse::done, 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n", Parse::needMore, 0},
      {"", Parse::needMore, 0},
      {"GET / HTTP/1.1\r\n\r\n", Parse::failed, 400},                        // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Parse::failed, 400},  // two
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Parse::failed, 400},           // bad byte
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", Parse::failed, 400},          // bad escape
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", Parse::failed, 501},
      {"GET / HTTP/1.1\r\nHost: a\r\nExpect: later\r\n\r\n", Parse::failed, 417},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\n\r\n", Parse::failed, 413},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(1100, 'x') + "\r\n\r\n", Parse::failed, 431},
      {"GET / HTTP/1.0\r\n\r\n", Parse::done, 0},  // HTTP/1.0 needs no Host
  };
  for (const Case& c : cases) {
    Request r;
    const ParsedRequest p = parseRequest(c.bytes, r, kLimits);
    EXPECT_EQ(p.result, c.result) << c.bytes.substr(0, 60);
    EXPECT_EQ(p.failStatus, c.status) << c.bytes.substr(0, 60);
  }
}

TEST(HttpParse, RequestFieldsFlagsAndTheBytesTaken) {
  const std::string_view bytes =
      "POST http://h/api/jobs?x=%41 HTTP/1.1\r\nHost: h\r\nConnection: close\r\nExpect: 100-continue\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nGET /next HTTP/1.1\r\n";
  Request r;
  const ParsedRequest p = parseRequest(bytes, r, kLimits);
  ASSERT_EQ(p.result, Parse::done);
  EXPECT_EQ(bytes.substr(p.consumed), "GET /next HTTP/1.1\r\n");  // the next request stays
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.rawPath, "/api/jobs");
  EXPECT_EQ(r.rawQuery, "x=%41");
  EXPECT_EQ(r.body, "abcde");
  EXPECT_EQ(r.headers.size(), 4u);
  EXPECT_TRUE(p.wantsClose);
  EXPECT_TRUE(p.expectsContinue);
  EXPECT_FALSE(p.keepAlive10);

  Request old;
  const ParsedRequest p10 = parseRequest("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", old, kLimits);
  EXPECT_TRUE(p10.keepAlive10);
  EXPECT_FALSE(p10.wantsClose);
}

TEST(HttpParse, PiecesGiveTheSameRequest) {
  const std::string bytes =
      "POST /api/gallery HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\nX-Wallet-Address: 0xab\r\n\r\n{\"a\":1}";
  Request whole;
  ASSERT_EQ(parseRequest(bytes, whole, kLimits).result, Parse::done);
  for (std::size_t piece : {1, 2, 5, 13}) {
    Request r;
    RequestParser parser(r, kLimits);
    std::string pending;
    Parse result = Parse::needMore;
    int status = 0;
    for (std::size_t at = 0; at < bytes.size() && result == Parse::needMore; at += piece) {
      pending.append(bytes.substr(at, piece));
      std::string_view in = pending;
      result = feedRequest(parser, in, status);
      pending.erase(0, pending.size() - in.size());
    }
    ASSERT_EQ(result, Parse::done) << piece;
    EXPECT_EQ(r.body, whole.body) << piece;
    ASSERT_EQ(r.headers.size(), whole.headers.size()) << piece;
    EXPECT_EQ(r.headers.back().value, "0xab") << piece;
  }
}

}  // namespace
}  // namespace net::http::detail
