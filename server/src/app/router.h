#pragma once
// Request routing: the CORS layer, then the route table, then one handler method of App.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cors.h"
#include "config/config.h"
#include "net/http/server.h"

namespace app {

class App;
class ServiceMetrics;

// Path parameters of a matched route. A value is cut from the escaped path at its slashes and
// then percent-decoded once, so an escaped "/" stays inside its one parameter ("a%2Fb" is
// "a/b"). A value without an escape is a view into the path and costs no copy; only escaped
// ones are decoded into storage of their own. Held in place (no route has more than kMax
// parameters).
class PathParams {
 public:
  static constexpr std::size_t kMax = 4;
  std::string_view get(std::string_view name) const;
  // `raw` is the escaped segment; it must outlive this object.
  void add(std::string_view name, std::string_view raw);
  void clear() { count_ = 0; }

 private:
  struct Value {
    std::string_view name;
    std::string_view raw;
    std::string decoded;  // used when `escaped`
    bool escaped = false;
  };
  std::array<Value, kMax> values_{};
  std::size_t count_ = 0;
};

using HandlerMethod = base::Task<void> (App::*)(const net::http::Request&, net::http::Response&,
                                                const PathParams&) const;

struct Route {
  std::string method;
  std::string pattern;  // "/api/gallery/{id}/media"
  HandlerMethod handler;
  // The rate limit the route counts against, when limits are on; none: never limited.
  std::optional<config::RateClass> rate = std::nullopt;
};

class RequestRouter : public net::http::Handler {
 public:
  // `metrics` (optional) counts every request under its route.
  RequestRouter(const App& app, std::vector<Route> routes, Cors cors, ServiceMetrics* metrics = nullptr);

  base::Task<void> serve(net::http::Request& r, net::http::Response& w) const override;
  // 32 MiB for POST /api/jobs (source images and masks travel in it), 1 MiB for every other
  // request: no other route reads more than a small JSON object.
  std::uint64_t bodyLimit(const net::http::Request& r) const override;

  // The outcome of matching a method and a request path as it came (escaped), without CORS.
  // Literal segments are compared with the escaped text; "" counts as "/".
  struct Match {
    const Route* route = nullptr;    // set when a route takes the method
    std::vector<std::string> allow;  // methods of the routes matching the path (405 case)
    bool methodKnown = true;
    PathParams params;
  };
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    std::string text;
    bool param;
  };
  struct Compiled {
    const Route* route;
    std::vector<Segment> segments;
  };

  // A path cut at its slashes: "/api/gallery/x" is api, gallery, x.
  static constexpr std::size_t kMaxSegments = 8;
  struct SplitPath {
    std::array<std::string_view, kMaxSegments> parts;
    std::size_t count = 0;
    bool valid = false;  // begins with "/" and has no more than kMaxSegments parts
  };

  // Answers the request; returns the number of its metrics series.
  base::Task<std::size_t> route(net::http::Request& r, net::http::Response& w) const;
  static std::vector<Segment> compile(std::string_view pattern);
  static SplitPath split(std::string_view path);
  static bool matchSegments(const std::vector<Segment>& segments, const SplitPath& path, PathParams& params);
  static bool before(const Compiled& a, const Compiled& b);
  // Counts the request against its class when that class is limited, and sets the RateLimit
  // headers. False: refused, and answered with 429.
  base::Task<bool> admit(config::RateClass rate, const net::http::Request& r, net::http::Response& w) const;

  const App& app_;
  std::vector<Route> routes_;
  std::vector<Compiled> compiled_;  // in matching priority order
  Cors cors_;
  ServiceMetrics* metrics_;
};

}  // namespace app
