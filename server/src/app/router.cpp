#include "app/router.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

#include "app/app.h"
#include "app/metrics.h"
#include "app/rate_limit.h"
#include "app/respond.h"
#include "app/shared_limits.h"
#include "auth/session.h"
#include "base/text.h"
#include "base/url.h"

namespace app {

namespace {

constexpr std::array<std::string_view, 9> kKnownMethods = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                                           "PATCH",   "POST",   "PUT", "TRACE"};

}  // namespace

std::string_view PathParams::get(std::string_view name) const {
  for (std::size_t i = 0; i < count_; ++i) {
    const Value& v = values_[i];
    if (v.name == name) return v.escaped ? std::string_view(v.decoded) : v.raw;
  }
  return {};
}

void PathParams::add(std::string_view name, std::string_view raw) {
  if (count_ == kMax) return;
  Value& v = values_[count_++];
  v.name = name;
  v.raw = raw;
  v.escaped = raw.find('%') != std::string_view::npos;
  // A malformed escape stays as it is (the server refuses such paths before they get here).
  if (v.escaped) base::url::unescape(raw, v.decoded);
}

RequestRouter::RequestRouter(const App& app, std::vector<Route> routes, Cors cors, ServiceMetrics* metrics)
    : app_(app), routes_(std::move(routes)), cors_(std::move(cors)), metrics_(metrics) {
  for (const Route& r : routes_) {
    std::vector<Segment> segments = compile(r.pattern);
    // A route longer than a split path can be, or with more parameters than PathParams holds,
    // could never be served as written.
    const auto params =
        std::count_if(segments.begin(), segments.end(), [](const Segment& s) { return s.param; });
    if (segments.size() > kMaxSegments || static_cast<std::size_t>(params) > PathParams::kMax) std::abort();
    compiled_.push_back({&r, std::move(segments)});
  }
  std::stable_sort(compiled_.begin(), compiled_.end(), before);
}

std::vector<RequestRouter::Segment> RequestRouter::compile(std::string_view pattern) {
  std::vector<Segment> segments;
  std::size_t pos = 1;  // patterns start with "/"
  while (pos <= pattern.size()) {
    std::size_t end = pattern.find('/', pos);
    if (end == std::string_view::npos) end = pattern.size();
    std::string_view seg = pattern.substr(pos, end - pos);
    bool param = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
    segments.push_back({std::string(param ? seg.substr(1, seg.size() - 2) : seg), param});
    pos = end + 1;
  }
  return segments;
}

// At the first place where two routes differ in kind, the literal segment comes first.
bool RequestRouter::before(const Compiled& a, const Compiled& b) {
  std::size_t n = std::min(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.segments[i].param != b.segments[i].param) return !a.segments[i].param;
  }
  return false;
}

RequestRouter::SplitPath RequestRouter::split(std::string_view path) {
  SplitPath out;
  if (path.empty() || path.front() != '/') return out;
  std::size_t pos = 1;
  for (;;) {
    if (out.count == kMaxSegments) return out;  // longer than any route
    const std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      out.parts[out.count++] = path.substr(pos);
      out.valid = true;
      return out;
    }
    out.parts[out.count++] = path.substr(pos, end - pos);
    pos = end + 1;
  }
}

bool RequestRouter::matchSegments(const std::vector<Segment>& segments, const SplitPath& path,
                                  PathParams& params) {
  if (!path.valid || path.count != segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string_view seg = path.parts[i];
    if (segments[i].param) {
      // A parameter never spans a "/", and the one ending the path holds at least one character.
      if (i + 1 == segments.size() && seg.empty()) return false;
      params.add(segments[i].text, seg);
    } else if (seg != segments[i].text) {
      return false;
    }
  }
  return true;
}

RequestRouter::Match RequestRouter::match(std::string_view method, std::string_view path) const {
  Match m;
  if (std::find(kKnownMethods.begin(), kKnownMethods.end(), method) == kKnownMethods.end()) {
    m.methodKnown = false;
    return m;
  }
  const SplitPath parts = split(path.empty() ? std::string_view("/") : path);
  if (!parts.valid) return m;
  for (const Compiled& c : compiled_) {
    if (c.segments.size() != parts.count) continue;
    m.params.clear();
    if (!matchSegments(c.segments, parts, m.params)) continue;
    if (c.route->method == method) {
      m.route = c.route;
      m.allow.clear();
      return m;
    }
    m.allow.push_back(c.route->method);
  }
  m.params.clear();
  return m;
}

std::uint64_t RequestRouter::bodyLimit(const net::http::Request& r) const {
  constexpr std::uint64_t kJobBodyLimit = 32u << 20;
  constexpr std::uint64_t kBodyLimit = 1u << 20;
  if (r.method != "POST") return kBodyLimit;
  const Match m = match(r.method, r.rawPath);
  return m.route != nullptr && m.route->pattern == "/api/jobs" ? kJobBodyLimit : kBodyLimit;
}

base::Task<void> RequestRouter::serve(net::http::Request& r, net::http::Response& w) const {
  if (metrics_ == nullptr) {
    co_await route(r, w);
    co_return;
  }
  const auto started = std::chrono::steady_clock::now();
  metrics_->inFlight.add(1);
  struct Done {  // also when a handler throws
    ServiceMetrics& m;
    ~Done() { m.inFlight.add(-1); }
  } done{*metrics_};
  const std::size_t series = co_await route(r, w);
  metrics_->recordRequest(series, w.status, std::chrono::steady_clock::now() - started);
}

base::Task<bool> RequestRouter::admit(config::RateClass rate, const net::http::Request& r,
                                      net::http::Response& w) const {
  RateLimiter& limiter = *app_.limiter;
  if (!limiter.limits(rate)) co_return true;
  std::array<std::string_view, 8> forwarded;
  std::size_t lines = 0;
  if (!app_.cfg.TrustedProxies.empty()) {
    for (const net::http::Field& f : r.headers)
      if (lines < forwarded.size() && base::text::equalFold(f.name, "X-Forwarded-For"))
        forwarded[lines++] = f.value;
  }
  std::array<ClientKey, 2> keys{
      ClientKey::address(clientAddress(r.peer, std::span(forwarded.data(), lines), app_.cfg.TrustedProxies))};
  std::size_t nKeys = 1;
  // A signed-in wallet is one writer however many addresses it writes from.
  if (rate == config::RateClass::writes && app_.signedWrites) {
    if (const auto session = app_.viewerSession(r)) {
      if (const auto wallet = ClientKey::wallet(session->address)) keys[nKeys++] = *wallet;
    }
  }
  std::optional<RateLimiter::Decision> shared;
  // Jobs and writes are what several replicas must hold to one limit: with a shared database
  // they are counted there (key by key; the second is not asked when the first refuses), and
  // here only while it cannot answer.
  if (app_.sharedCounts && (rate == config::RateClass::jobs || rate == config::RateClass::writes)) {
    const std::int64_t interval = limiter.intervalNanos(rate) / 1000,
                       tolerance = limiter.toleranceNanos(rate) / 1000;
    shared = co_await base::offload([&]() -> std::optional<RateLimiter::Decision> {
      std::optional<RateLimiter::Decision> out;
      for (std::size_t i = 0; i < nKeys; ++i) {
        auto d = app_.sharedCounts->take(rate, keys[i], interval, tolerance);
        if (!d) return std::nullopt;
        if (!out || !d->allowed || d->remaining < out->remaining) out = d;
        if (!d->allowed) break;
      }
      return out;
    });
  }
  const RateLimiter::Decision d = shared ? *shared : limiter.take(rate, std::span(keys.data(), nKeys));
  w.set("RateLimit-Policy", limiter.policy(rate));
  w.set("RateLimit", RateLimiter::state(rate, d));
  if (d.allowed) co_return true;
  w.set("Retry-After", std::to_string(d.retryAfter));
  writeError(w, 429, "rate limit exceeded");
  if (metrics_) metrics_->rateLimited[static_cast<std::size_t>(rate)].add();
  co_return false;
}

base::Task<std::size_t> RequestRouter::route(net::http::Request& r, net::http::Response& w) const {
  // Numbered like the route table, then the unmatched and preflight series.
  const std::size_t unmatched = routes_.size(), preflight = routes_.size() + 1;
  if (cors_.apply(r, w)) co_return preflight;  // preflight answered
  const Match m = match(r.method, r.rawPath);
  if (m.route != nullptr) {
    if (m.route->rate && app_.limiter && !co_await admit(*m.route->rate, r, w))
      co_return static_cast<std::size_t>(m.route - routes_.data());
    co_await (app_.*(m.route->handler))(r, w, m.params);
    co_return static_cast<std::size_t>(m.route - routes_.data());
  }
  if (!m.methodKnown || !m.allow.empty()) {
    w.status = 405;
    for (const std::string& method : m.allow) w.add("Allow", method);
    co_return unmatched;
  }
  w.status = 404;
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.body = "404 page not found\n";
  co_return unmatched;
}

}  // namespace app
