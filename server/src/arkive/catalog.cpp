// The walk over every registry model, its pacing, and the catalogue cache.

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <functional>
#include <list>
#include <mutex>

#include "arkive/client.h"
#include "base/log.h"
#include "base/text.h"

namespace arkive {

namespace {

// Paces the reads of one walk like a ticker whose channel holds one tick: ticks fall at
// start + k * interval; a tick that falls while a read is running is held (one at most, the
// rest are dropped), so the next read then starts at once, and otherwise the walk waits for
// the next tick.
class Pacer {
 public:
  Pacer(const Clock& clock, std::chrono::nanoseconds interval)
      : clock_(clock),
        interval_(std::max(interval, std::chrono::nanoseconds(1))),
        start_(clock.now()),
        next_(start_ + interval_) {}

  // Waits for the next tick. True when the scope ended first (or had already ended).
  base::Task<bool> wait(const base::Scope& scope) {
    if (scope.done()) co_return true;
    Clock::TimePoint now = clock_.now();
    if (now >= next_) {
      // The held tick; the ones after it that already fell were dropped.
      next_ = start_ + ((now - start_) / interval_ + 1) * interval_;
      co_return false;
    }
    if (co_await clock_.waitUntil(scope, next_)) co_return true;
    next_ += interval_;
    co_return false;
  }

 private:
  const Clock& clock_;
  std::chrono::nanoseconds interval_;
  Clock::TimePoint start_;
  Clock::TimePoint next_;
};

// Each active model goes in under its display name, its lower-cased display name and its file
// name (when it has one); models are entered in ascending number, so the higher number wins a
// shared key.
void enter(ModelMap& models, const ModelRef& m) {
  models.insert_or_assign(m->DisplayName, m);
  models.insert_or_assign(base::text::toLower(m->DisplayName), m);
  if (!m->FileName.empty()) models.insert_or_assign(m->FileName, m);
}

// Lower-cased, then "." and "-" turned into "_".
std::string normalise(std::string_view name) {
  std::string out = base::text::toLower(name);
  std::replace(out.begin(), out.end(), '.', '_');
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// The time left, to the nearest whole second (halves away from zero).
std::chrono::nanoseconds roundToSecond(std::chrono::nanoseconds d) {
  using std::chrono::seconds;
  auto whole = std::chrono::duration_cast<seconds>(d);  // towards zero
  auto rest = d - whole;
  if (rest >= std::chrono::milliseconds(500)) whole += seconds(1);
  if (rest <= -std::chrono::milliseconds(500)) whole -= seconds(1);
  return whole;
}

}  // namespace

std::optional<ModelMap> Client::cachedCatalog() const {
  Clock::TimePoint expiry;
  ModelMap copy;
  {
    std::shared_lock lock(mu);
    if (!(clock->now() < cacheExpiry) || modelCache.empty()) return std::nullopt;
    copy = modelCache;
    expiry = cacheExpiry;
  }
  logCacheHit(copy.size(), expiry);
  return copy;
}

void Client::logCacheHit(std::size_t keys, Clock::TimePoint expiry) const {
  auto left = roundToSecond(expiry - clock->now());
  base::log::print("Using cached blockchain models ({} entries, expires in {})", keys,
                   base::text::goDuration(left));
}

Client::WalkFigures Client::Figures() const {
  std::shared_lock lock(mu);
  WalkFigures f;
  if (cacheFilled) f.cacheAge = clock->now() - *cacheFilled;
  f.lastWalk = lastWalk;
  return f;
}

struct Client::Walk {
  std::mutex mu;
  std::optional<base::Result<std::optional<ModelMap>>> outcome;  // guarded by mu; set once
  std::size_t waiters = 0;                                       // guarded by mu
  // One per waiter: wakes it on its own event loop once the outcome is there. A waiter that
  // leaves takes its own out. Guarded by mu.
  std::list<std::function<void()>> wakes;
};

std::size_t Client::WalkWaiters() const {
  std::shared_ptr<Walk> current;
  {
    std::lock_guard lock(walkMu);
    current = walk;
  }
  if (!current) return 0;
  std::lock_guard lock(current->mu);
  return current->waiters;
}

std::shared_ptr<Client::Walk> Client::joinOrStartWalk(bool& leader) {
  std::lock_guard lock(walkMu);
  leader = walk == nullptr;
  if (leader) walk = std::make_shared<Walk>();
  return walk;
}

base::Task<base::Result<std::optional<ModelMap>>> Client::FetchAllModels(const base::Scope& scope) {
  namespace asio = boost::asio;
  if (!enabled) co_return std::optional<ModelMap>();
  if (auto cached = cachedCatalog()) co_return cached;

  bool leader = false;
  const std::shared_ptr<Walk> shared = joinOrStartWalk(leader);
  if (leader) {
    auto outcome = co_await walkRegistry(scope);
    {
      std::lock_guard lock(walkMu);
      walk.reset();
    }
    {
      // Woken under the lock, so that no waiter can see the outcome and leave (ending its
      // event loop) before its wake is posted; a wake only posts.
      std::lock_guard lock(shared->mu);
      shared->outcome = outcome;
      for (const auto& wake : shared->wakes) wake();
      shared->wakes.clear();
    }
    co_return outcome;
  }

  // Another request is walking: its outcome, success or failure, is this caller's too. A caller
  // whose own scope ends first stops waiting (the walk goes on for the others). The waiter sleeps
  // on a timer set to its deadline, which the walk's end or the scope's cancellation cut short.
  const auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  timer->expires_at(scope.deadline().value_or(asio::steady_timer::time_point::max()));
  // The wake holds the timer weakly: the list may outlive this waiter (and its event loop).
  const auto wake = [weak = std::weak_ptr(timer), ex] {
    asio::post(ex, [weak] {
      if (const auto t = weak.lock()) t->cancel();
    });
  };
  std::list<std::function<void()>>::iterator mine;
  {
    std::lock_guard lock(shared->mu);
    if (shared->outcome) co_return *shared->outcome;
    ++shared->waiters;
    mine = shared->wakes.insert(shared->wakes.end(), wake);
  }
  const base::Scope::Subscription cancelled = scope.onDone(wake);
  for (;;) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(shared->mu);
    if (shared->outcome || scope.done() || !ec) {
      --shared->waiters;
      if (shared->outcome) co_return *shared->outcome;
      shared->wakes.erase(mine);
      break;
    }
  }
  co_return base::fail(scope.reason().value_or(base::Error("context canceled")));
}

base::Task<base::Result<std::optional<ModelMap>>> Client::walkRegistry(const base::Scope& scope) {
  auto count = co_await GetModelCount(scope);
  if (!count) {
    base::log::print("Warning: failed to get model count from blockchain: {}", count.error().text());
    co_return base::unexpected(count.error());
  }
  base::log::print("Fetching {} models from blockchain (with rate limiting)...", *count);

  const Clock::TimePoint walkStarted = clock->now();
  ModelMap models;
  std::int64_t successCount = 0, failCount = 0;
  Pacer pacer(*clock, paceInterval);
  for (std::int64_t n = 0; n < *count; ++n) {
    std::int64_t id = n + 1;
    // (GCC 12 mishandles co_await inside && and ?:, so waits stand in statements of their own.)
    bool ended = false;
    if (id > 1) ended = co_await pacer.wait(scope);
    if (ended) {
      base::log::print("Context cancelled after {} models", successCount);
      break;
    }
    auto model = co_await GetModel(scope, id);
    if (!model) {
      if (!model.error().contains("429")) {
        base::log::print("Warning: failed to fetch model {}: {}", id, model.error().text());
      } else if (failCount == 0) {
        base::log::line("Warning: rate limited by RPC endpoint, some models may be missing");
      }
      ++failCount;
      continue;
    }
    if (*model && (*model)->IsActive) {
      enter(models, *model);
      ++successCount;
    }
  }

  {
    std::unique_lock lock(mu);
    const Clock::TimePoint now = clock->now();
    lastWalk = now - walkStarted;
    if (successCount > 0) {
      modelCache = models;
      cacheExpiry = now + cacheTTL;
      cacheFilled = now;
    }
  }
  if (failCount > 0) {
    base::log::print("✓ Loaded {} active models from blockchain ({} failed)", successCount, failCount);
  } else {
    base::log::print("✓ Loaded {} active models from blockchain", successCount);
  }
  co_return std::optional<ModelMap>(std::move(models));
}

base::Task<base::Result<ModelRef>> Client::FindModel(const base::Scope& scope, std::string_view name) {
  auto catalog = co_await FetchAllModels(scope);
  if (!catalog) co_return base::unexpected(catalog.error());
  if (!catalog->has_value()) co_return ModelRef{};
  const ModelMap& models = **catalog;
  if (auto it = models.find(std::string(name)); it != models.end()) co_return it->second;
  std::string lower = base::text::toLower(name);
  if (auto it = models.find(lower); it != models.end()) co_return it->second;
  std::string wanted = normalise(name);
  for (const auto& [key, model] : models) {
    if (normalise(key) == wanted) co_return model;
  }
  co_return ModelRef{};
}

}  // namespace arkive
