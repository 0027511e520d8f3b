/*
 * Exercises base::Scope, a cancellation handle whose copies share one state. Roots end only on
 * cancel; withTimeout makes children whose deadline is the earlier of the parent's and their own.
 * Cancellation reaches descendants but never ancestors. An onDone callback runs once when the
 * scope or an ancestor is cancelled, or at once if registered after the end, and dropping its
 * Subscription unregisters it and waits for a callback in progress. A passing deadline ends a
 * scope without firing callbacks.
 */
#include "base/scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

using base::Scope;
using namespace std::chrono_literals;
using Clock = Scope::Clock;

// Gives the end reason's text, or <live> while reason() is empty, so one comparison checks both
// liveness and cause.
std::string reasonText(const Scope& s) {
  const auto r = s.reason();
  return r ? r->text() : "<live>";
}

TEST(ScopeTest, RootEndsOnlyWhenCancelled) {
  const Scope root = Scope::root();
  EXPECT_FALSE(root.done());
  EXPECT_EQ(reasonText(root), "<live>");
  EXPECT_FALSE(root.deadline().has_value());
  // A live root with no deadline returns false once the wait time passes.
  EXPECT_FALSE(root.waitUntil(Clock::now() + 1ms));

  const Scope copy = root;  // copies share the scope
  copy.cancel();
  // A second cancel keeps the first reason and ends nothing new.
  copy.cancel();
  EXPECT_TRUE(root.done());
  EXPECT_EQ(reasonText(root), "context canceled");
  EXPECT_TRUE(root.waitUntil(Clock::now() + 10s));
}

TEST(ScopeTest, ChildDeadlineIsTheEarlierOfParentsAndItsOwn) {
  const Scope root = Scope::root();
  const auto before = Clock::now();
  const Scope outer = root.withTimeout(10s);
  const Scope inner = outer.withTimeout(60s);
  const Scope innermost = inner.withTimeout(1s);
  const auto after = Clock::now();

  ASSERT_TRUE(outer.deadline() && inner.deadline() && innermost.deadline());
  EXPECT_GE(*outer.deadline(), before + 10s);
  EXPECT_LE(*outer.deadline(), after + 10s);
  // The 60 s child of a 10 s parent takes the parent's deadline exactly.
  EXPECT_EQ(*inner.deadline(), *outer.deadline());
  EXPECT_LE(*innermost.deadline(), after + 1s);
  EXPECT_FALSE(innermost.done());

  // An absurd time-out saturates instead of wrapping around into the past.
  const Scope forever = root.withTimeout(Clock::duration::max());
  EXPECT_FALSE(forever.done());
}

TEST(ScopeTest, DeadlineIsNoticedLazilyAndWakesWaiters) {
  const Scope root = Scope::root();
  // A negative time-out gives a deadline already past, so done() sees it on its first check.
  const Scope expired = root.withTimeout(-1s);
  EXPECT_TRUE(expired.done());
  EXPECT_EQ(reasonText(expired), "context deadline exceeded");
  EXPECT_FALSE(root.done());

  const Scope shortLived = root.withTimeout(30ms);
  const auto start = Clock::now();
  // waitUntil returns true once the 30 ms deadline passes; the 5 s check shows it did not sleep to
  // the 30 s bound.
  EXPECT_TRUE(shortLived.waitUntil(start + 30s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(reasonText(shortLived), "context deadline exceeded");

  // Cancelling after the deadline passed does not change why it ended.
  shortLived.cancel();
  EXPECT_EQ(reasonText(shortLived), "context deadline exceeded");
}

TEST(ScopeTest, CancellationFlowsDownNotUp) {
  const Scope root = Scope::root();
  const Scope child = root.withTimeout(1h);
  const Scope grandchild = child.withTimeout(1h);
  const Scope sibling = root.withTimeout(1h);

  grandchild.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(child.done());

  root.cancel();
  for (const Scope* s : {&root, &child, &sibling}) {
    EXPECT_TRUE(s->done());
    EXPECT_EQ(reasonText(*s), "context canceled");
  }
  // A child of an ended parent is born ended, with the parent's reason.
  const Scope late = root.withTimeout(1h);  // born from an ended parent
  EXPECT_TRUE(late.done());
  EXPECT_EQ(reasonText(late), "context canceled");
}

TEST(ScopeTest, ChildOutlivingItsParentHandleStillFollowsIt) {
  std::optional<Scope> parent = Scope::root();
  const Scope child = parent->withTimeout(1h);
  const Scope other = *parent;  // the only remaining handle of the parent
  // Only `other` now refers to the parent, and cancelling through it must still reach the child.
  parent.reset();
  other.cancel();
  EXPECT_TRUE(child.done());
}

TEST(ScopeTest, WaitUntilWakesOnCancelFromAnotherThread) {
  const Scope root = Scope::root();
  const Scope child = root.withTimeout(1h);
  const auto start = Clock::now();
  std::thread canceller([&] {
    // No event tells that the wait has begun; a cancel that comes first cannot fail the test,
    // it only leaves the wake-up untried.
    std::this_thread::sleep_for(20ms);
    root.cancel();
  });
  EXPECT_TRUE(child.waitUntil(start + 30s));
  EXPECT_LT(Clock::now() - start, 5s);
  canceller.join();
}

TEST(ScopeTest, OnDoneFiresOnceOnCancelOfSelfOrAncestor) {
  const Scope root = Scope::root();
  const Scope child = root.withTimeout(1h);
  int rootCalls = 0, childCalls = 0, droppedCalls = 0;
  const auto onRoot = root.onDone([&] { ++rootCalls; });
  const auto onChild = child.onDone([&] { ++childCalls; });
  {
    // A subscription dropped before the cancel is unregistered and never runs.
    const auto dropped = child.onDone([&] { ++droppedCalls; });
  }
  root.cancel();
  root.cancel();
  EXPECT_EQ(rootCalls, 1);
  EXPECT_EQ(childCalls, 1);
  EXPECT_EQ(droppedCalls, 0);

  int immediate = 0;
  // Registering on an ended scope runs the callback at once, inside onDone.
  const auto late = child.onDone([&] { ++immediate; });
  EXPECT_EQ(immediate, 1);
}

TEST(ScopeTest, DeadlinePassingDoesNotFireOnDone) {
  const Scope expired = Scope::root().withTimeout(-1s);
  bool called = false;
  // The scope is done, but only a cancel fires callbacks, so this one never runs.
  const auto sub = expired.onDone([&] { called = true; });
  EXPECT_TRUE(expired.done());
  EXPECT_FALSE(called);
}

TEST(ScopeTest, SubscriptionMoveKeepsOneRegistration) {
  const Scope root = Scope::root();
  int calls = 0, replacedCalls = 0;
  Scope::Subscription kept = root.onDone([&] { ++replacedCalls; });
  Scope::Subscription moved = root.onDone([&] { ++calls; });
  // Move assignment releases the registration the target held before.
  kept = std::move(moved);  // drops the first registration
  Scope::Subscription again(std::move(kept));
  root.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(replacedCalls, 0);
}

TEST(ScopeTest, DroppingSubscriptionWaitsForRunningCallback) {
  const Scope root = Scope::root();
  std::atomic<bool> started = false, finished = false;
  std::optional<Scope::Subscription> sub = root.onDone([&] {
    started = true;
    // Keeps running while reset() is called; reset() has no event for "now blocked", and a
    // slow reset() cannot fail the test, only let it pass without waiting.
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // The callback runs on the canceller thread, so the reset below races a callback in progress.
  std::thread canceller([&] { root.cancel(); });
  while (!started) std::this_thread::yield();
  sub.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(ScopeTest, CallbackMayDropItsOwnSubscription) {
  const Scope root = Scope::root();
  std::optional<Scope::Subscription> sub;
  bool called = false;
  sub = root.onDone([&] {
    called = true;
    // The subscription is destroyed from inside its own callback, which must not wait on itself.
    sub.reset();
  });
  root.cancel();
  EXPECT_TRUE(called);
  EXPECT_FALSE(sub.has_value());
}

TEST(ScopeTest, CallbackStateIsReleasedWithTheScope) {
  auto token = std::make_shared<int>(0);
  {
    const Scope root = Scope::root();
    const Scope child = root.withTimeout(1h);
    const auto sub = child.onDone([token] {});
    // The callback's copy of token is held while the subscription and scopes live.
    EXPECT_EQ(token.use_count(), 2);
  }
  // Once the subscription and both scopes are gone, the copy is freed.
  EXPECT_EQ(token.use_count(), 1);
}

// Many threads make children, subscribe and drop them while another cancels the root: every
// subscription alive at the cancel fires exactly once, every child ends, nothing deadlocks.
TEST(ScopeTest, ConcurrentChildrenSubscriptionsAndCancel) {
  const Scope root = Scope::root();
  constexpr int kThreads = 4, kRounds = 300;
  std::atomic<int> registered = 0, fired = 0;
  std::atomic<bool> stop = false;
  // The root is cancelled only after each thread has a counted subscription from round 0.
  std::latch underWay(kThreads);  // every thread holds a subscription
  std::vector<std::thread> threads;
  std::vector<std::vector<Scope>> kept(kThreads);
  std::vector<std::vector<Scope::Subscription>> subs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds && !stop; ++i) {
        // A grandchild of the root checks that the cancel reaches two levels down.
        const Scope child = root.withTimeout(1h).withTimeout(1h);
        {
          const auto dropped = child.onDone([] {});
        }
        if (i % 3 == 0) {
          kept[t].push_back(child);
          // The subscription is kept alive through the cancel. One made after the cancel fires at
          // once, so fired still equals registered either way.
          subs[t].push_back(child.onDone([&] { ++fired; }));
          ++registered;
          if (i == 0) underWay.count_down();
        }
      }
    });
  }
  underWay.wait();
  root.cancel();
  // stop only shortens the loops; rounds run after the cancel still register and fire immediately.
  stop = true;
  for (auto& th : threads) th.join();
  // The counts are read after every thread has joined, so no registration is still in flight.
  EXPECT_EQ(fired.load(), registered.load());
  for (const auto& list : kept) {
    for (const Scope& s : list) EXPECT_EQ(reasonText(s), "context canceled");
  }
}

}  // namespace
