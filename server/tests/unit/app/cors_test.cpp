#include "app/cors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using net::http::Request;
using net::http::Response;

Request request(const std::string& method, std::vector<net::http::Field> headers) {
  Request r;
  r.method = method;
  r.rawPath = r.target = "/api/gallery";
  r.headers = std::move(headers);
  return r;
}

std::vector<std::string> all(const Response& w, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& f : w.headers)
    if (f.name == name) out.push_back(f.value);
  return out;
}

TEST(Cors, ActualRequestWithEveryOriginAllowed) {
  app::Cors cors({"*"});
  Response w;
  EXPECT_FALSE(cors.apply(request("GET", {{"Origin", "https://Front.example"}}), w));
  EXPECT_EQ(all(w, "Vary"), std::vector<std::string>{"Origin"});
  EXPECT_EQ(w.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.get("Access-Control-Allow-Credentials"), "true");

  Response bare;
  EXPECT_FALSE(cors.apply(request("GET", {}), bare));
  EXPECT_EQ(bare.headers.size(), 1u);
  EXPECT_EQ(all(bare, "Vary"), std::vector<std::string>{"Origin"});

  for (const char* method : {"HEAD", "PATCH"}) {
    Response none;
    cors.apply(request(method, {{"Origin", "https://front.example"}}), none);
    EXPECT_EQ(none.headers.size(), 1u) << method;
  }
}

TEST(Cors, ConfiguredOriginsEchoTheRequestOrigin) {
  app::Cors cors({"https://Front.example", "https://*.preview.example"});
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"https://front.example", true},
      {"HTTPS://FRONT.EXAMPLE", true},
      {"https://a.preview.example", true},
      {"https://.preview.example", true},
      {"https://preview.example", false},
      {"https://front.example.evil", false},
      {"null", false},
  };
  for (const Case& tc : cases) {
    Response w;
    cors.apply(request("POST", {{"Origin", tc.origin}}), w);
    if (tc.allowed) {
      EXPECT_EQ(w.get("Access-Control-Allow-Origin"), tc.origin);
      EXPECT_EQ(w.get("Access-Control-Allow-Credentials"), "true");
    } else {
      EXPECT_EQ(w.get("Access-Control-Allow-Origin"), "") << tc.origin;
    }
  }
}

TEST(Cors, StarAnywhereInTheListAllowsAll) {
  app::Cors cors({"https://a.example", "*"});
  EXPECT_TRUE(cors.originAllowed("https://anything.example"));
  app::Cors none({});
  EXPECT_FALSE(none.originAllowed("https://anything.example"));
}

TEST(Cors, PreflightAllowed) {
  app::Cors cors({"*"});
  Response w;
  EXPECT_TRUE(
      cors.apply(request("OPTIONS", {{"Origin", "https://front.example"},
                                     {"Access-Control-Request-Method", "delete"},
                                     {"Access-Control-Request-Headers", "content-type, x-wallet-address"}}),
                 w));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(all(w, "Vary"), (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                                      "Access-Control-Request-Headers"}));
  EXPECT_EQ(w.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.get("Access-Control-Allow-Methods"), "DELETE");
  EXPECT_EQ(w.get("Access-Control-Allow-Headers"), "Content-Type, X-Wallet-Address");
  EXPECT_EQ(w.get("Access-Control-Allow-Credentials"), "true");
}

// "Authorization" carries the sign-in session token: allowed only when sign-in is configured;
// otherwise a preflight asking for it gets no Access-Control-Allow-Origin, as any header nobody
// reads.
TEST(Cors, AuthorizationHeaderOnlyWithSignIn) {
  const Request preflight =
      request("OPTIONS", {{"Origin", "https://front.example"},
                          {"Access-Control-Request-Method", "POST"},
                          {"Access-Control-Request-Headers", "authorization,content-type"}});
  for (const std::vector<std::string>& origins :
       {std::vector<std::string>{"https://front.example"}, std::vector<std::string>{"*"}}) {
    Response signIn;
    EXPECT_TRUE(app::Cors(origins, true).apply(preflight, signIn));
    EXPECT_FALSE(signIn.get("Access-Control-Allow-Origin").empty()) << origins[0];
    EXPECT_EQ(signIn.get("Access-Control-Allow-Headers"), "Authorization, Content-Type");
    EXPECT_EQ(signIn.get("Access-Control-Allow-Credentials"), "true");

    Response without;
    EXPECT_TRUE(app::Cors(origins, false).apply(preflight, without));
    EXPECT_EQ(without.status, 200);
    EXPECT_EQ(all(without, "Vary").size(), 3u);
    EXPECT_EQ(without.headers.size(), 3u) << origins[0];
  }
}

TEST(Cors, PreflightRefusedKeepsOnlyVary) {
  app::Cors cors({"https://front.example"});
  struct Case {
    const char* origin;
    const char* method;
    const char* headers;
  } cases[] = {
      {"https://other.example", "GET", ""},
      {"", "GET", ""},
      {"https://front.example", "PATCH", ""},
      {"https://front.example", "GET", "Cookie"},
      {"https://front.example", "GET", "content-type, x-secret"},
  };
  for (const Case& tc : cases) {
    std::vector<net::http::Field> headers = {{"Access-Control-Request-Method", tc.method}};
    if (*tc.origin) headers.push_back({"Origin", tc.origin});
    if (*tc.headers) headers.push_back({"Access-Control-Request-Headers", tc.headers});
    Response w;
    EXPECT_TRUE(cors.apply(request("OPTIONS", headers), w));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.size(), 3u) << tc.origin << " " << tc.method << " " << tc.headers;
  }
}

TEST(Cors, PreflightWithoutHeadersAndOptionsMethod) {
  app::Cors cors({"https://front.example"});
  Response w;
  cors.apply(
      request("OPTIONS", {{"Origin", "https://FRONT.example"}, {"Access-Control-Request-Method", "options"}}),
      w);
  EXPECT_EQ(w.get("Access-Control-Allow-Origin"), "https://FRONT.example");
  EXPECT_EQ(w.get("Access-Control-Allow-Methods"), "OPTIONS");
  EXPECT_EQ(w.get("Access-Control-Allow-Headers"), "");
}

TEST(Cors, HeaderListParsing) {
  struct Case {
    const char* raw;
    std::vector<std::string> names;
  } cases[] = {
      {"content-type, x-wallet-address", {"Content-Type", "X-Wallet-Address"}},
      {"APIKEY", {"Apikey"}},
      {"accept,,origin", {"Accept", "Origin"}},
      {"x_custom.v2", {"X_custom.v2"}},
      {"a b", {"A", "B"}},
      {"", {}},
      {" , ", {}},
      {"x-\xC3\xA9t\xC3\xA9", {"X-t"}},
  };
  for (const Case& tc : cases) EXPECT_EQ(app::Cors::parseHeaderList(tc.raw), tc.names) << tc.raw;
}

}  // namespace
