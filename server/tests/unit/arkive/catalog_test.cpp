// The registry walk: keys of the catalogue, pacing, cut-off, failures, the cache and FindModel.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "arkive/client.h"
#include "base/async.h"
#include "support/arkive_fake_node.h"

namespace arkive {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::FakeClock;
using testing::FakeNode;
using testing::LogCapture;
using testing::Record;
using Lines = std::vector<std::string>;

constexpr auto kPace = std::chrono::minutes(1);  // on the fake clock

std::optional<base::Result<HttpReply>> pass() {
  return std::nullopt;
}

// A client on a fake node. By default both run on a fake clock with one-minute pacing; tests
// of real timing pass the steady clock and a short interval.
struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeNode> node;
  std::unique_ptr<Client> client;
  base::Scope scope = base::Scope::root();

  explicit Fixture(std::shared_ptr<const Clock> realClock = nullptr, std::chrono::nanoseconds pace = kPace) {
    std::shared_ptr<const Clock> c = realClock ? realClock : std::shared_ptr<const Clock>(clock);
    node = std::make_shared<FakeNode>(c);
    ClientOptions options;
    options.transport = node;
    options.clock = c;
    options.paceInterval = pace;
    auto r = NewClient("http://127.0.0.1:9", "0x" + chain::abi::toHex(node->address), true, options);
    EXPECT_TRUE(r.has_value());
    if (r) client = std::move(*r);
  }

  ModelMap fetch() {
    auto r = base::runSync(client->FetchAllModels(scope));
    EXPECT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(r && r->has_value());
    return r && *r ? **r : ModelMap{};
  }

  std::size_t countReads() const {
    std::size_t n = 0;
    for (const Call& c : node->calls()) n += c.function == "getModelCount";
    return n;
  }
};

std::map<std::string, std::string> keysToNames(const ModelMap& m) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m) out[k] = v->FileName;
  return out;
}

TEST(ArkiveCatalog, WalkEntersActiveModelsUnderTheirKeys) {
  Fixture f;
  f.node->add(1, Record{.name = "FLUX.1-dev", .fileName = "flux1-dev.safetensors"});
  f.node->add(2, Record{.name = "SDXL 1.0", .fileName = "sdxl.safetensors", .active = false});
  f.node->add(3, Record{.name = "Ghost", .fileName = "ghost.bin", .empty = true});
  f.node->add(4, Record{.name = "chroma", .fileName = ""});
  f.node->add(5, Record{.name = "Shared", .fileName = "five.bin"});
  f.node->add(6, Record{.name = "shared", .fileName = "six.bin"});
  LogCapture logs;
  ModelMap m = f.fetch();
  EXPECT_EQ(keysToNames(m), (std::map<std::string, std::string>{
                                {"FLUX.1-dev", "flux1-dev.safetensors"},
                                {"flux.1-dev", "flux1-dev.safetensors"},
                                {"flux1-dev.safetensors", "flux1-dev.safetensors"},
                                {"chroma", ""},
                                {"Shared", "five.bin"},
                                {"shared", "six.bin"},  // the higher number wins the shared key
                                {"five.bin", "five.bin"},
                                {"six.bin", "six.bin"},
                            }));
  EXPECT_EQ(logs.lines(), (Lines{"Fetching 6 models from blockchain (with rate limiting)...",
                                 "✓ Loaded 4 active models from blockchain"}));
  EXPECT_EQ(f.node->modelReads(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  // Keys of one model share one record.
  EXPECT_EQ(m["FLUX.1-dev"].get(), m["flux1-dev.safetensors"].get());
}

TEST(ArkiveCatalog, ReadsAreSpacedByTheTickAndAtMostOneTickIsHeld) {
  Fixture f;
  for (int i = 1; i <= 6; ++i) f.node->add(i, Record{.name = "m" + std::to_string(i)});
  // Read 2 takes two and a half intervals: the tick that falls during it is held, so read 3
  // starts at once, and read 4 waits for the next tick again.
  f.node->hook = [&](const Call& c, std::size_t) {
    if (c.function == "getModel" && c.modelID == 2) f.clock->advance(kPace * 5 / 2);
    return pass();
  };
  auto t0 = f.clock->now();
  f.fetch();
  std::vector<std::chrono::nanoseconds> at;
  for (const Call& c : f.node->calls()) at.push_back(c.at - t0);
  std::vector<std::chrono::nanoseconds> want = {0ns,       0ns,       kPace,    kPace * 7 / 2,
                                                kPace * 4, kPace * 5, kPace * 6};  // count, then 1..6
  EXPECT_EQ(at, want);
}

TEST(ArkiveCatalog, DeadlineCutsTheWalkShortAndThePartialCatalogueIsCached) {
  Fixture f;
  for (int i = 1; i <= 50; ++i) {
    f.node->add(i,
                Record{.name = "Model " + std::to_string(i), .fileName = "m" + std::to_string(i) + ".bin"});
  }
  f.scope = base::Scope::root().withTimeout(kPace * 10 + 30s);
  LogCapture logs;
  ModelMap m = f.fetch();
  EXPECT_EQ(m.size(), 33u);  // models 1..11, three keys each
  EXPECT_EQ(f.node->modelReads().size(), 11u);
  EXPECT_EQ(logs.lines(),
            (Lines{"Fetching 50 models from blockchain (with rate limiting)...",
                   "Context cancelled after 11 models", "✓ Loaded 11 active models from blockchain"}));

  logs.clear();
  EXPECT_EQ(f.fetch().size(), 33u);
  EXPECT_EQ(logs.lines(), (Lines{"Using cached blockchain models (33 entries, expires in 30m0s)"}));
  EXPECT_EQ(f.countReads(), 1u);
}

TEST(ArkiveCatalog, RateLimitIsAnnouncedOnlyAsTheFirstFailure) {
  struct Case {
    const char* what;
    std::map<std::int64_t, int> statusOf;  // model number -> HTTP status of its read
    bool firstActive;
    Lines want;
    std::size_t keys;
  };
  std::vector<Case> cases = {
      {"all refused",
       {{1, 429}, {2, 429}, {3, 429}},
       false,
       {"Fetching 3 models from blockchain (with rate limiting)...",
        "Warning: rate limited by RPC endpoint, some models may be missing",
        "✓ Loaded 0 active models from blockchain (3 failed)"},
       0},
      {"other failure first",
       {{1, 500}, {2, 429}, {3, 429}},
       false,
       {"Fetching 3 models from blockchain (with rate limiting)...",
        "Warning: failed to fetch model 1: getModel call failed: 500 Internal Server Error: boom",
        "✓ Loaded 0 active models from blockchain (3 failed)"},
       0},
      {"refused after a success",
       {{2, 429}, {3, 500}},
       true,
       {"Fetching 3 models from blockchain (with rate limiting)...",
        "Warning: rate limited by RPC endpoint, some models may be missing",
        "Warning: failed to fetch model 3: getModel call failed: 500 Internal Server Error: boom",
        "✓ Loaded 1 active models from blockchain (2 failed)"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.node->add(1, Record{.name = "only", .fileName = "only.bin", .active = c.firstActive});
    f.node->setCount(3);
    f.node->hook = [&](const Call& call, std::size_t) -> std::optional<base::Result<HttpReply>> {
      auto it = c.statusOf.find(call.modelID);
      if (call.function != "getModel" || it == c.statusOf.end()) return std::nullopt;
      return HttpReply{it->second, it->second == 429 ? "" : "boom"};
    };
    LogCapture logs;
    EXPECT_EQ(f.fetch().size(), c.keys);
    EXPECT_EQ(logs.lines(), c.want);
    // No retries, no extra reads.
    EXPECT_EQ(f.node->modelReads(), (std::vector<std::int64_t>{1, 2, 3}));
    // Without an active model nothing is cached: the next call walks again.
    f.fetch();
    EXPECT_EQ(f.countReads(), c.keys == 0 ? 2u : 1u);
  }
}

TEST(ArkiveCatalog, CacheHandsOutCopiesAndExpires) {
  Fixture f;
  f.node->add(1, Record{.name = "FLUX.1-dev", .fileName = "flux1-dev.safetensors"});
  f.node->add(2, Record{.name = "Off", .active = false});
  LogCapture logs;
  ModelMap first = f.fetch();
  ASSERT_EQ(first.size(), 3u);
  first.clear();  // the caller's own map

  f.clock->advance(55s);
  logs.clear();
  ModelMap second = f.fetch();
  EXPECT_EQ(second.size(), 3u);
  EXPECT_EQ(logs.lines(), (Lines{"Using cached blockchain models (3 entries, expires in 29m5s)"}));
  second.erase("FLUX.1-dev");
  f.clock->advance(500ms);  // 29m4.5s left: halves round away from zero
  logs.clear();
  EXPECT_EQ(f.fetch().size(), 3u);
  EXPECT_EQ(logs.lines(), (Lines{"Using cached blockchain models (3 entries, expires in 29m5s)"}));
  EXPECT_EQ(f.countReads(), 1u);

  // Expired: the next call walks; a failing count read returns its error, not the stale map.
  f.clock->advance(30min);
  f.node->hook = [](const Call& c, std::size_t) -> std::optional<base::Result<HttpReply>> {
    if (c.function == "getModelCount") return HttpReply{503, ""};
    return std::nullopt;
  };
  logs.clear();
  auto failed = base::runSync(f.client->FetchAllModels(f.scope));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "getModelCount call failed: 503 Service Unavailable");
  EXPECT_EQ(logs.lines(), (Lines{"Warning: failed to get model count from blockchain: getModelCount call "
                                 "failed: 503 Service Unavailable"}));

  // A walk without an active model leaves the old cache in place but unserved.
  f.node->hook = nullptr;
  f.node->records[1].active = false;
  EXPECT_TRUE(f.fetch().empty());
  EXPECT_TRUE(f.fetch().empty());
  EXPECT_EQ(f.countReads(), 4u);
}

TEST(ArkiveCatalog, EmptyRegistry) {
  Fixture f;
  LogCapture logs;
  EXPECT_TRUE(f.fetch().empty());
  EXPECT_EQ(logs.lines(), (Lines{"Fetching 0 models from blockchain (with rate limiting)...",
                                 "✓ Loaded 0 active models from blockchain"}));
  f.fetch();
  EXPECT_EQ(f.countReads(), 2u);
  EXPECT_TRUE(f.node->modelReads().empty());
}

TEST(ArkiveCatalog, FindModelMatchesExactLowerCaseAndSeparators) {
  Fixture f;
  f.node->add(1, Record{.name = "FLUX.1-dev", .fileName = "flux1-dev.safetensors"});
  f.node->add(2, Record{.name = "flux_1_krea_dev", .fileName = ""});
  f.node->add(3, Record{.name = "Flux-1.Schnell", .fileName = "schnell.gguf"});
  f.node->add(4, Record{.name = "SDXL 1.0", .fileName = "sdxl.bin"});
  struct Case {
    std::string query, wantFile;
  };
  for (const Case& c : std::vector<Case>{
           {"FLUX.1-dev", "flux1-dev.safetensors"},
           {"flux.1-DEV", "flux1-dev.safetensors"},  // lower-case key
           {"flux1-dev.safetensors", "flux1-dev.safetensors"},
           {"flux.1-krea-dev", ""},  // only after "." and "-" become "_"
           {"FLUX.1-schnell", "schnell.gguf"},
           {"sdxl 1.0", "sdxl.bin"},
       }) {
    auto r = base::runSync(f.client->FindModel(f.scope, c.query));
    ASSERT_TRUE(r.has_value());
    ASSERT_NE(*r, nullptr) << c.query;
    EXPECT_EQ((*r)->FileName, c.wantFile) << c.query;
  }
  EXPECT_EQ(base::runSync(f.client->FindModel(f.scope, "sdxl_1_0x")).value(), nullptr);
  EXPECT_EQ(base::runSync(f.client->FindModel(f.scope, "flux")).value(), nullptr);
  EXPECT_EQ(f.countReads(), 1u);  // one walk, then the cache

  // FindModel passes on the walk's error.
  Fixture broken;
  broken.node->hook = [](const Call&, std::size_t) -> std::optional<base::Result<HttpReply>> {
    return HttpReply{429, ""};
  };
  LogCapture logs;
  auto r = base::runSync(broken.client->FindModel(broken.scope, "x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "getModelCount call failed: 429 Too Many Requests");
}

// --- on the real clock ---------------------------------------------------------------------------

// The steady clock, telling when the walk starts waiting for a tick.
class WatchedClock : public Clock {
 public:
  TimePoint now() const override { return real_->now(); }
  base::Task<bool> waitUntil(const base::Scope& scope, TimePoint until) const override {
    {
      std::lock_guard lock(mu_);
      ++waits_;
      cv_.notify_all();
    }
    co_return co_await real_->waitUntil(scope, until);
  }
  bool waitForAWait() const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waits_ > 0; });
  }

 private:
  std::shared_ptr<const Clock> real_ = SteadyClock();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int waits_ = 0;
};

TEST(ArkiveCatalog, RealClockSpacesReadsAndStopsPromptlyWhenTheScopeEnds) {
  {
    Fixture f(SteadyClock(), 5ms);
    for (int i = 1; i <= 4; ++i) f.node->add(i, Record{.name = "m" + std::to_string(i)});
    LogCapture logs;
    ASSERT_TRUE(base::runSync(f.client->FetchAllModels(f.scope)).has_value());
    auto calls = f.node->calls();
    ASSERT_EQ(calls.size(), 5u);  // the count, then models 1..4
    for (std::size_t k = 2; k < calls.size(); ++k) {
      auto earliest = 5ms * static_cast<int>(k - 1) - 1ms;
      EXPECT_GE(calls[k].at - calls[1].at, earliest) << "read " << k;
    }
  }
  // Ended while waiting an hour for the next tick: the walk stops at once.
  for (bool byDeadline : {false, true}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "cancelled");
    auto clock = std::make_shared<WatchedClock>();
    Fixture f(clock, std::chrono::hours(1));
    for (int i = 1; i <= 3; ++i) f.node->add(i, Record{.name = "m" + std::to_string(i)});
    // The deadline leaves ample time for the first two reads (a loaded machine may take tens of
    // milliseconds), and ends the hour-long wait that follows them.
    base::Scope scope = byDeadline ? base::Scope::root().withTimeout(1s) : base::Scope::root();
    std::thread canceller([&] {
      if (byDeadline) return;
      EXPECT_TRUE(clock->waitForAWait());  // model 1 is read, the walk waits for the next tick
      scope.cancel();
    });
    LogCapture logs;
    auto start = std::chrono::steady_clock::now();
    auto r = base::runSync(f.client->FetchAllModels(scope));
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->size(), 1u);  // "m1" is already lower case: one key
    EXPECT_LT(took, 10s);
    EXPECT_EQ(logs.lines().at(1), "Context cancelled after 1 models");
  }
}

TEST(ArkiveCatalog, ConcurrentCallersShareTheCacheSafely) {
  Fixture f(SteadyClock(), 1ms);
  for (int i = 1; i <= 5; ++i) f.node->add(i, Record{.name = "Model-" + std::to_string(i), .fileName = ""});
  Client* client = f.client.get();
  LogCapture logs;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        if ((t + i) % 2 == 0) {
          auto r = base::runSync(client->FetchAllModels(base::Scope::root()));
          if (!r || !*r || (*r)->size() != 10) ++failures;
        } else {
          auto r =
              base::runSync(client->FindModel(base::Scope::root(), "model_" + std::to_string(1 + i % 5)));
          if (!r || *r == nullptr) ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Callers that come while the cache is cold share the one walk; after it, the rest is hits.
  std::size_t walks = 0;
  for (const Call& c : f.node->calls()) walks += c.function == "getModelCount";
  EXPECT_EQ(walks, 1u);
}

// Callers that find the cache cold while a walk runs wait for it: one walk, and its outcome,
// success or failure, reaches every one of them as it reaches the caller that started it.
TEST(ArkiveCatalog, ColdCacheCallersShareOneWalkAndItsOutcome) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing walk" : "successful walk");
    Fixture f(SteadyClock(), 1ms);
    for (int i = 1; i <= 3; ++i) f.node->add(i, Record{.name = "m" + std::to_string(i)});
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    f.node->hook = [&](const Call& c, std::size_t) -> std::optional<base::Result<HttpReply>> {
      if (c.function != "getModelCount") return pass();
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      if (failing) return base::Result<HttpReply>(HttpReply{503, "busy"});
      return pass();
    };
    LogCapture logs;
    constexpr int kCallers = 8;
    std::vector<std::string> outcomes(kCallers);
    std::vector<std::thread> threads;
    for (int t = 0; t < kCallers; ++t) {
      threads.emplace_back([&, t] {
        auto r = base::runSync(f.client->FetchAllModels(base::Scope::root()));
        outcomes[t] = !r ? "error: " + r.error().text() : std::to_string((*r)->size()) + " keys";
      });
    }
    // Every caller but the one walking is waiting; then the walk may go on.
    while (f.client->WalkWaiters() != kCallers - 1) std::this_thread::yield();
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    EXPECT_EQ(f.countReads(), 1u);
    if (failing) {
      EXPECT_TRUE(outcomes[0].starts_with("error: ") &&
                  outcomes[0].ends_with("503 Service Unavailable: busy"))
          << outcomes[0];
    } else {
      EXPECT_EQ(outcomes[0], "3 keys");
    }
    for (const std::string& o : outcomes) EXPECT_EQ(o, outcomes[0]);
    EXPECT_EQ(f.client->WalkWaiters(), 0u);
  }
}

// A waiter whose own scope ends stops waiting at once; the walk goes on for the others.
TEST(ArkiveCatalog, WaiterWhoseScopeEndsStopsWaiting) {
  Fixture f(SteadyClock(), 1ms);
  f.node->add(1, Record{.name = "m1"});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  f.node->hook = [&](const Call& c, std::size_t) -> std::optional<base::Result<HttpReply>> {
    if (c.function != "getModelCount") return pass();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return pass();
  };
  LogCapture logs;
  std::string leader;
  std::thread walker([&] {
    auto r = base::runSync(f.client->FetchAllModels(base::Scope::root()));
    leader = r ? std::to_string((*r)->size()) : r.error().text();
  });
  while (f.node->calls().empty()) std::this_thread::yield();
  base::Scope scope = base::Scope::root();
  std::thread canceller([&] {
    while (f.client->WalkWaiters() != 1) std::this_thread::yield();
    scope.cancel();
  });
  auto r = base::runSync(f.client->FetchAllModels(scope));
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "context canceled");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  walker.join();
  EXPECT_EQ(leader, "1");
}

}  // namespace
}  // namespace arkive
