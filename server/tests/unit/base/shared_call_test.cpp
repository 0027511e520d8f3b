#include "base/shared_call.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using base::Scope;
using namespace std::chrono_literals;
using Calls = base::SharedCalls<std::string, std::string>;

// Waits until the condition holds; the events these tests wait for happen on other threads.
template <class F>
bool eventually(F condition) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An event loop on a thread of its own, as each I/O thread of the server has.
struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    thread.join();
  }
};

// The upstream the calls stand for: each call is numbered, holds until the test releases it (or
// its scope ends) and answers "<key>#<number>", or "cancelled" when its scope ended first.
struct Upstream {
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  Scope release = Scope::root();
  bool throws = false;

  // Waits until `a` or `b` has ended; true when `a` has.
  static base::Task<bool> firstOf(Scope a, Scope b) {
    const auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    const auto wake = [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); };
    const Scope::Subscription sa = a.onDone(wake), sb = b.onDone(wake);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return a.done();
  }

  base::Task<std::string> call(const Scope& scope, std::string key) {
    const int n = ++started;
    if (co_await firstOf(scope, release)) {
      ++cancelled;
      co_return "cancelled";
    }
    if (throws) throw std::runtime_error("upstream threw");
    co_return key + "#" + std::to_string(n);
  }

  auto start(const std::string& key) {
    return [this, key](const Scope& s) { return call(s, key); };
  }
};

// One caller of `calls`, holding its own scope and key as a request's handler does.
base::Task<Calls::Outcome> caller(Calls& calls, Upstream& up, Scope scope, std::string key) {
  auto wait = calls.run(scope, key, up.start(key));
  auto outcome = co_await std::move(wait);
  co_return outcome;
}

// One caller on `loop`; the future holds its outcome.
std::future<Calls::Outcome> ask(Loop& loop, Calls& calls, Upstream& up, const Scope& scope,
                                const std::string& key) {
  return asio::co_spawn(loop.io, caller(calls, up, scope, key), asio::use_future);
}

std::string valueOf(std::future<Calls::Outcome>& f) {
  const Calls::Outcome o = f.get();
  if (o.failure) return "threw";
  return o.value ? *o.value : "left";
}

TEST(SharedCalls, CallersOfOneKeyShareOneCallAndNothingIsKept) {
  Loop loop;
  Upstream up;
  Calls calls(30s);
  const Scope scope = Scope::root().withTimeout(20s);
  std::vector<std::future<Calls::Outcome>> a, b;
  for (int i = 0; i < 5; ++i) a.push_back(ask(loop, calls, up, scope, "a"));
  for (int i = 0; i < 3; ++i) b.push_back(ask(loop, calls, up, scope, "b"));
  ASSERT_TRUE(eventually([&] { return calls.figures().waiting == 8; }));
  EXPECT_EQ(up.started, 2);
  EXPECT_EQ(calls.figures().started, 2U);
  EXPECT_EQ(calls.figures().joined, 6U);
  up.release.cancel();

  std::vector<Calls::Outcome> got;
  for (auto& f : a) got.push_back(f.get());
  for (const auto& o : got) {
    ASSERT_TRUE(o.value);
    EXPECT_EQ(o.value, got.front().value) << "one value, shared";
  }
  const std::string first = *got.front().value;
  EXPECT_TRUE(first == "a#1" || first == "a#2") << first;
  for (auto& f : b) EXPECT_EQ(valueOf(f).substr(0, 2), "b#");
  EXPECT_EQ(calls.figures().waiting, 0U);

  // The outcome is not kept: the next caller makes a call of its own.
  auto again = ask(loop, calls, up, scope, "a");
  EXPECT_EQ(valueOf(again), "a#3");
  EXPECT_EQ(up.cancelled, 0);
}

TEST(SharedCalls, ACallerThatLeavesEndsTheCallOnlyWhenItWasTheLast) {
  Loop loop;
  Upstream up;
  Calls calls(30s);
  // Two callers whose clients go away, and one that leaves by its deadline.
  const Scope first = Scope::root().withTimeout(20s), second = Scope::root().withTimeout(20s);
  auto byFirst = ask(loop, calls, up, first, "job");
  auto bySecond = ask(loop, calls, up, second, "job");
  ASSERT_TRUE(eventually([&] { return calls.figures().joined == 1; }));
  auto byDeadline = ask(loop, calls, up, Scope::root().withTimeout(200ms), "job");
  EXPECT_EQ(valueOf(byDeadline), "left");
  first.cancel();
  EXPECT_EQ(valueOf(byFirst), "left");
  EXPECT_EQ(calls.figures().waiting, 1U);
  EXPECT_EQ(up.cancelled, 0) << "the call goes on for the caller still waiting";

  second.cancel();
  EXPECT_EQ(valueOf(bySecond), "left");
  ASSERT_TRUE(eventually([&] { return up.cancelled == 1; })) << "the last caller gone, the call is cancelled";

  // The cancelled call is no longer joinable: a new caller starts a fresh one.
  auto fresh = ask(loop, calls, up, Scope::root().withTimeout(20s), "job");
  ASSERT_TRUE(eventually([&] { return up.started == 2; }));
  up.release.cancel();
  EXPECT_EQ(valueOf(fresh), "job#2");
}

TEST(SharedCalls, ACallerJoinsOnlyACallThatCannotTimeOutBeforeItsOwnDeadline) {
  Loop loop;
  Upstream up;
  Calls calls(10s);
  auto first = ask(loop, calls, up, Scope::root().withTimeout(5s), "k");
  ASSERT_TRUE(eventually([&] { return up.started == 1; }));
  // The first call may end by its own limit in 10 s: a caller waiting up to 20 s, or without a
  // deadline, would then see an end it would not have seen alone, so each starts its own call.
  auto later = ask(loop, calls, up, Scope::root().withTimeout(20s), "k");
  ASSERT_TRUE(eventually([&] { return up.started == 2; }));
  auto unbounded = ask(loop, calls, up, Scope::root(), "k");
  ASSERT_TRUE(eventually([&] { return up.started == 3; }));
  // The newest call holds the key.
  auto joiner = ask(loop, calls, up, Scope::root().withTimeout(5s), "k");
  ASSERT_TRUE(eventually([&] { return calls.figures().waiting == 4; }));
  EXPECT_EQ(calls.figures().joined, 1U);
  up.release.cancel();
  EXPECT_EQ(valueOf(first), "k#1");
  EXPECT_EQ(valueOf(later), "k#2");
  EXPECT_EQ(valueOf(unbounded), "k#3");
  EXPECT_EQ(valueOf(joiner), "k#3");
}

TEST(SharedCalls, EveryCallerGetsWhatTheCallThrew) {
  Loop loop;
  Upstream up;
  up.throws = true;
  Calls calls(30s);
  const Scope scope = Scope::root().withTimeout(20s);
  auto a = ask(loop, calls, up, scope, "x");
  auto b = ask(loop, calls, up, scope, "x");
  ASSERT_TRUE(eventually([&] { return calls.figures().waiting == 2; }));
  up.release.cancel();
  EXPECT_EQ(valueOf(a), "threw");
  EXPECT_EQ(valueOf(b), "threw");
}

TEST(SharedCalls, CallersOnOtherLoopsResumeOnTheirOwnThreads) {
  Upstream up;
  Calls calls(30s);
  const Scope scope = Scope::root().withTimeout(20s);
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < 4; ++i) loops.push_back(std::make_unique<Loop>());
  // Each caller reports its outcome and the thread it was resumed on.
  const auto caller = [&](Loop& loop) {
    return asio::co_spawn(
        loop.io,
        [&]() -> base::Task<std::pair<std::string, bool>> {
          auto wait = calls.run(scope, "job", up.start("job"));
          auto o = co_await std::move(wait);
          co_return std::pair{o.value ? *o.value : "left",
                              std::this_thread::get_id() == loop.thread.get_id()};
        },
        asio::use_future);
  };
  std::vector<std::future<std::pair<std::string, bool>>> got;
  for (int round = 0; round < 25; ++round) {
    for (auto& loop : loops) got.push_back(caller(*loop));
  }
  ASSERT_TRUE(eventually([&] { return calls.figures().waiting == 100; }));
  EXPECT_EQ(up.started, 1);
  up.release.cancel();
  for (auto& f : got) {
    const auto [value, ownThread] = f.get();
    EXPECT_EQ(value, "job#1");
    EXPECT_TRUE(ownThread);
  }
}

}  // namespace
