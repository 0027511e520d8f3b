// The request parser on buffers, as the fuzz target drives it: outcomes, statuses, what the
// request carries, and the same request whether the bytes arrive at once or in pieces.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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

// Feeds `bytes` cut at the given offsets, the way a connection does (unread bytes stay in front
// of the next piece), and stops at the first outcome other than needMore.
struct Fed {
  Parse result = Parse::needMore;
  int status = 0;
  bool inChunkedBody = false;
  std::string body;
};
Fed feedCut(std::string_view bytes, const std::vector<std::size_t>& cuts, const Limits& limits) {
  Request r;
  RequestParser parser(r, limits);
  Fed fed;
  std::string pending;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size() && fed.result == Parse::needMore; ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    pending.append(bytes.substr(from, to - from));
    from = to;
    std::string_view in = pending;
    fed.result = feedRequest(parser, in, fed.status);
    pending.erase(0, pending.size() - in.size());
  }
  fed.inChunkedBody = parser.inChunkedBody();
  fed.body = r.body;
  return fed;
}

// Ways to cut a request: whole, one byte at a time, in threes, and in two at every offset.
std::vector<std::vector<std::size_t>> cutsOf(std::size_t size) {
  std::vector<std::vector<std::size_t>> ways{{}};
  std::vector<std::size_t> ones, threes;
  for (std::size_t at = 1; at < size; ++at) {
    ones.push_back(at);
    if (at % 3 == 0) threes.push_back(at);
    ways.push_back({at});
  }
  ways.push_back(ones);
  ways.push_back(threes);
  return ways;
}

// A chunked body framed with a bare line feed anywhere a CRLF belongs is refused with 400 as
// soon as the line feed is in, however the bytes were cut: waiting could never make it valid.
// Line feeds inside chunk data are data. Each framing is also tried without anything after its
// line feed (the client sends no more), and the size of a chunk never decides before its line.
TEST(HttpParse, ChunkedFramingWithBareLineFeedsIsRefusedAtOnceHoweverItArrives) {
  const std::string head = "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Limits limits{1024, 1024};
  struct Case {
    std::string body;
    Parse result;
    int status;
    std::string data;  // the body read, when done
  };
  const Case cases[] = {
      {"5\nhello\r\n0\r\n\r\n", Parse::failed, 400, ""},               // chunk-size line
      {"5\n", Parse::failed, 400, ""},                                 //   and nothing after it
      {"5;ext=1\nhello\r\n", Parse::failed, 400, ""},                  //   after an extension
      {"5;e=\"a\nb\"\r\nhello\r\n0\r\n\r\n", Parse::failed, 400, ""},  //   inside a quoted one
      {"\n5\r\nhello\r\n0\r\n\r\n", Parse::failed, 400, ""},           //   an empty line first
      {"5\r\nhello\n0\r\n\r\n", Parse::failed, 400, ""},               // end of chunk data
      {"5\r\nhello\n", Parse::failed, 400, ""},                        //   and nothing after it
      {"2\r\na\r\n0\r\n\r\n", Parse::failed, 400, ""},                 //   data ending in CR
      {"5\r\nhello\r\n0\n\r\n", Parse::failed, 400, ""},               // last chunk
      {"0\n", Parse::failed, 400, ""},                                 //   and nothing after it
      {"5\r\nhello\r\n0\r\n\n", Parse::failed, 400, ""},               // end of the trailer
      {"5\r\nhello\r\n0\r\nX: y\n\r\n", Parse::failed, 400, ""},       // a trailer line
      {"5\r\nhello\r\n0\r\nX: y\n", Parse::failed, 400, ""},           //   and nothing after it
      {"5\nhello\n0\n\n", Parse::failed, 400, ""},                     // every line
      {"FFFFFFFFFFFF\n", Parse::failed, 400, ""},                      // oversized, but malformed first
      {"FFFFFFFFFFFF\r\n", Parse::failed, 413, ""},                    // oversized
      {"5\r\nhe\nlo\r\n0\r\n\r\n", Parse::done, 0, "he\nlo"},          // line feeds in data are data
      {"2\r\n\n\n\r\n1\r\n\r\r\n0\r\nX: y\r\n\r\n", Parse::done, 0, "\n\n\r"},
      {"5;e=\"a b\"\r\nhello\r\n0\r\n\r\n", Parse::done, 0, "hello"},
  };
  for (const Case& c : cases) {
    const std::string bytes = head + c.body;
    for (const auto& cuts : cutsOf(bytes.size())) {
      const Fed fed = feedCut(bytes, cuts, limits);
      const std::string where = c.body + " cut in " + std::to_string(cuts.size() + 1) +
                                (cuts.empty() ? "" : " from " + std::to_string(cuts.front()));
      ASSERT_EQ(fed.result, c.result) << where;
      EXPECT_EQ(fed.status, c.status) << where;
      EXPECT_TRUE(fed.inChunkedBody) << where;
      if (c.result == Parse::done) {
        EXPECT_EQ(fed.body, c.data) << where;
      }
    }
  }
}

}  // namespace
}  // namespace net::http::detail
