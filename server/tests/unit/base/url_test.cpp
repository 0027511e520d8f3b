#include "base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace base;

TEST(UrlTest, ParseSplitsAndHidesThePassword) {
  struct Case {
    std::string raw, scheme, host, port, shown;
  };
  const std::vector<Case> cases = {
      {"HTTPS://Rpc.Example/v2/key?x=%zz#top", "https", "Rpc.Example", "",
       "HTTPS://Rpc.Example/v2/key?x=%zz#top"},
      {"http://[::1]:8545/", "http", "::1", "8545", "http://[::1]:8545/"},
      {"http://user:secret@127.0.0.1:9/p", "http", "127.0.0.1", "9", "http://user:***@127.0.0.1:9/p"},
      {"http://user@host/", "http", "host", "", "http://user@host/"},
      {"http:///nohost", "http", "", "", "http:///nohost"},
      {"/var/run/node.ipc", "", "", "", "/var/run/node.ipc"},
  };
  for (const Case& c : cases) {
    auto p = url::parse(c.raw);
    ASSERT_TRUE(p) << c.raw << ": " << p.error().text();
    EXPECT_EQ(p->scheme, c.scheme) << c.raw;
    EXPECT_EQ(p->host, c.host) << c.raw;
    EXPECT_EQ(p->port, c.port) << c.raw;
    EXPECT_EQ(p->shown, c.shown) << c.raw;
  }
  // Escapes are checked in the path, host and fragment; the query is not read.
  for (std::string raw : {"http://h/a%zz", "http://h%zz/", "http://h/#%zz"}) {
    auto p = url::parse(raw);
    ASSERT_FALSE(p) << raw;
    EXPECT_EQ(p.error().text(), R"(invalid URL escape "%zz")") << raw;
  }
  EXPECT_EQ(url::parse("http://a b/").error().text(), R"(invalid character " " in host name)");
  EXPECT_EQ(url::parse("http://us\"er@h/").error().text(), "net/url: invalid userinfo");
  EXPECT_EQ(url::parse("a:b/c").value().scheme, "a");
  EXPECT_EQ(url::parse("1a:b/c").error().text(), "first path segment in URL cannot contain colon");
}

TEST(UrlTest, SchemeLength) {
  EXPECT_EQ(url::schemeLength("http://x"), 4u);
  EXPECT_EQ(url::schemeLength("a+b-c.d:x"), 7u);
  EXPECT_EQ(url::schemeLength("/path"), 0u);
  EXPECT_EQ(url::schemeLength("1http:x"), 0u);
  EXPECT_EQ(url::schemeLength("no-colon"), 0u);
  EXPECT_EQ(url::schemeLength(":x"), url::kMissingScheme);
}

TEST(UrlTest, EscapeKeepsTheCallersSafeSet) {
  using url::escapePathSegment;
  EXPECT_EQ(escapePathSegment("abc-XYZ_09.~"), "abc-XYZ_09.~");
  EXPECT_EQ(escapePathSegment("$&+:=@"), "$&+:=@");
  EXPECT_EQ(escapePathSegment("a/b?c#d%e;f,g"), "a%2Fb%3Fc%23d%25e%3Bf%2Cg");
  EXPECT_EQ(escapePathSegment(" !*'()\"<>"), "%20%21%2A%27%28%29%22%3C%3E");
  EXPECT_EQ(escapePathSegment("é\xff"), "%C3%A9%FF");
  EXPECT_EQ(escapePathSegment(""), "");
  // Unreserved characters only: the form of a password in a URI.
  EXPECT_EQ(url::escape("p@ss:w/rd$"), "p%40ss%3Aw%2Frd%24");
  EXPECT_EQ(url::escape("a/b c", "/"), "a/b%20c");
}

TEST(UrlTest, UnescapeKeepsMalformedEscapes) {
  struct Case {
    std::string in;
    bool plusIsBlank;
    std::string out;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a%2Fb%2fc", false, "a/b/c", true}, {"a+b%20c", false, "a+b c", true}, {"a+b", true, "a b", true},
      {"%zz%4", false, "%zz%4", false},    {"50%", true, "50%", false},       {"%252F", false, "%2F", true},
  };
  for (const Case& c : cases) {
    std::string out = "left over";
    EXPECT_EQ(url::unescape(c.in, out, c.plusIsBlank), c.valid) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace
