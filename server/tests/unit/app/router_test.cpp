/*
 * Checks how the request router picks a route and method for a path, decodes the path parameter,
 * and answers 404, 405 and health requests. Every route in the table points at the health handler,
 * so tests tell routes apart through match() or status codes rather than bodies. The fixture
 * builds a router over an App with a CORS layer allowing any origin. serve() drives a whole
 * request through it synchronously, while match() inspects the chosen route and its parameters
 * without running a handler.
 */
#include "app/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/async.h"

namespace {

using net::http::Request;
using net::http::Response;

// The service's route table, every route pointing at the health handler: these tests look at
// which route a request reaches, not at what it does there.
std::vector<app::Route> serviceRoutes() {
  auto h = &app::App::handleHealth;
  // Both /api/gallery/wallet/{wallet} and /api/gallery/{id} are registered; the cases show
  // /api/gallery/wallet reaching {id} and /api/gallery/wallet/0xAB reaching the wallet route.
  return {
      {"GET", "/health", h},
      {"GET", "/api/models", h},
      {"GET", "/api/models/{id}", h},
      {"POST", "/api/jobs", h},
      {"GET", "/api/jobs/{id}", h},
      {"GET", "/api/gallery", h},
      {"POST", "/api/gallery", h},
      {"GET", "/api/gallery/wallet/{wallet}", h},
      {"GET", "/api/gallery/{id}", h},
      {"GET", "/api/gallery/{id}/media", h},
      {"DELETE", "/api/gallery/{id}", h},
  };
}

class RouterTest : public ::testing::Test {
 protected:
  // app_ is declared before router_ because members initialise in declaration order and router_'s
  // initialiser takes app_.
  app::App app_;
  app::RequestRouter router_{app_, serviceRoutes(), app::Cors({"*"})};

  // target and rawPath both get the undecoded path; runSync blocks until the coroutine finishes,
  // so the returned Response is complete.
  Response serve(const std::string& method, const std::string& path,
                 std::vector<net::http::Field> headers = {}) {
    Request r;
    r.method = method;
    r.target = path;
    r.rawPath = path;
    r.headers = std::move(headers);
    Response w;
    base::runSync(router_.serve(r, w));
    return w;
  }

  // Collects every field with that exact name, because the 405 for PUT carries one Allow field per
  // method rather than one joined value.
  static std::vector<std::string> all(const Response& w, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& f : w.headers)
      if (f.name == name) out.push_back(f.value);
    return out;
  }
};

TEST_F(RouterTest, MatchesRoutesAndParameters) {
  struct Case {
    const char* method;
    const char* path;
    const char* pattern;  // nullptr: no route takes it
    // An empty param also skips the parameter check, as for /health.
    const char* param;    // name=value of the one parameter, or ""
  } cases[] = {
      {"GET", "/health", "/health", ""},
      {"GET", "/api/models/flux", "/api/models/{id}", "id=flux"},
      {"GET", "/api/gallery/wallet", "/api/gallery/{id}", "id=wallet"},
      {"GET", "/api/gallery/wallet/0xAB", "/api/gallery/wallet/{wallet}", "wallet=0xAB"},
      {"GET", "/api/gallery/j1/media", "/api/gallery/{id}/media", "id=j1"},
      {"GET", "/api/gallery//media", "/api/gallery/{id}/media", "id="},
      {"DELETE", "/api/gallery/wallet", "/api/gallery/{id}", "id=wallet"},
      // A parameter is cut at the path's own slashes, then decoded once: an escaped slash
      // stays inside it, and however a client escapes, the same id comes out.
      {"GET", "/api/gallery/a%2Fb", "/api/gallery/{id}", "id=a/b"},
      {"GET", "/api/gallery/a%2fb/media", "/api/gallery/{id}/media", "id=a/b"},
      {"GET", "/api/jobs/a%2Fb", "/api/jobs/{id}", "id=a/b"},
      {"GET", "/api/gallery/%2F", "/api/gallery/{id}", "id=/"},
      {"GET", "/api/gallery/a%20b", "/api/gallery/{id}", "id=a b"},
      {"GET", "/api/gallery/%61bc", "/api/gallery/{id}", "id=abc"},
      {"GET", "/api/gallery/a%252Fb", "/api/gallery/{id}", "id=a%2Fb"},  // once, not twice
      {"GET", "/api/gallery/a+b", "/api/gallery/{id}", "id=a+b"},        // "+" is no blank in a path
      {"GET", "/api/gallery/caf%c3%a9", "/api/gallery/{id}", "id=caf\xC3\xA9"},
      {"GET", "/api/models/Flux.1-Schnell%20fp8%20(Compact)", "/api/models/{id}",
       "id=Flux.1-Schnell fp8 (Compact)"},
      {"GET", "/api/models/Flux.1-Schnell%20fp8%20%28Compact%29", "/api/models/{id}",
       "id=Flux.1-Schnell fp8 (Compact)"},
      {"GET", "/api/models/ICBINP%20-%20I%20Can't%20Believe%20It's%20Not%20Photography", "/api/models/{id}",
       "id=ICBINP - I Can't Believe It's Not Photography"},
      {"GET", "/api/models/a!*'b", "/api/models/{id}", "id=a!*'b"},
      {"GET", "/api/gallery/wallet%2F0xAB", "/api/gallery/{id}", "id=wallet/0xAB"},
      {"GET", "/api/gallery/wallet/0x%41B", "/api/gallery/wallet/{wallet}", "wallet=0xAB"},
      {"GET", "/api/gallery/wallet/", nullptr, ""},
      {"GET", "/api/models/", nullptr, ""},
      {"GET", "/api", nullptr, ""},
      {"GET", "/api/", nullptr, ""},
      {"GET", "/health/", nullptr, ""},
      {"GET", "//health", nullptr, ""},
      // Literal segments are compared as sent: an escaped letter is not the letter.
      {"GET", "/api/%67allery", nullptr, ""},
      {"GET", "/api/%67allery/x", nullptr, ""},
      {"GET", "/api%2Fgallery", nullptr, ""},
      {"GET", "/health%2F", nullptr, ""},
      {"GET", "", nullptr, ""},
  };
  for (const Case& tc : cases) {
    auto m = router_.match(tc.method, tc.path);
    if (tc.pattern == nullptr) {
      EXPECT_EQ(m.route, nullptr) << tc.path;
      continue;
    }
    ASSERT_NE(m.route, nullptr) << tc.path;
    EXPECT_EQ(m.route->pattern, tc.pattern) << tc.path;
    std::string param = tc.param;
    // The expectation is split at its first '='; "id=" yields an empty value, which
    // /api/gallery//media must produce.
    if (!param.empty()) {
      auto eq = param.find('=');
      EXPECT_EQ(m.params.get(param.substr(0, eq)), param.substr(eq + 1)) << tc.path;
    }
  }
}

TEST_F(RouterTest, NotFoundIsPlainText) {
  // An empty segment matches a parameter between slashes (//media) but not at the end, so
  // /api/models/ and /api/gallery/wallet/ miss every route.
  for (const char* path : {"/nope", "/api", "/api/", "/api/models/", "/api/gallery/wallet/"}) {
    Response w = serve("GET", path);
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(RouterTest, MethodNotAllowedListsTheRegisteredMethods) {
  Response put = serve("PUT", "/api/gallery/abc");
  EXPECT_EQ(put.status, 405);
  // Unlike the 404, the 405 has an empty body.
  EXPECT_EQ(put.body, "");
  auto allow = all(put, "Allow");
  // Sorting makes the check independent of the order the Allow fields were written in.
  std::sort(allow.begin(), allow.end());
  EXPECT_EQ(allow, (std::vector<std::string>{"DELETE", "GET"}));

  // GET routes do not accept HEAD; it gets 405 with only GET allowed.
  EXPECT_EQ(all(serve("HEAD", "/health"), "Allow"), std::vector<std::string>{"GET"});
  // OPTIONS without Access-Control-Request-Method is no preflight: it reaches the router.
  Response options = serve("OPTIONS", "/api/models");
  EXPECT_EQ(options.status, 405);
  EXPECT_EQ(all(options, "Allow"), std::vector<std::string>{"GET"});
}

TEST_F(RouterTest, UnknownMethodTokensGet405WithoutAllow) {
  // Method matching is case-sensitive, so "get" is an unknown token: both a registered path and
  // /nowhere give 405, and no Allow is sent since no route registers these methods.
  for (const char* method : {"get", "FOO", "Get"}) {
    for (const char* path : {"/health", "/nowhere"}) {
      Response w = serve(method, path);
      EXPECT_EQ(w.status, 405) << method << " " << path;
      EXPECT_TRUE(all(w, "Allow").empty());
    }
  }
  // The CORS layer upper-cases, so a lower-case GET from an allowed origin still gets its headers.
  Response w = serve("get", "/health", {{"Origin", "https://x.example"}});
  EXPECT_EQ(w.get("Access-Control-Allow-Origin"), "*");
}

TEST_F(RouterTest, HealthAnswersOk) {
  Response w = serve("GET", "/health");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.get("Content-Type"), "application/json");
  // The JSON body ends with a newline, which the comparison includes.
  EXPECT_EQ(w.body, "{\"status\":\"ok\"}\n");
}

}  // namespace
