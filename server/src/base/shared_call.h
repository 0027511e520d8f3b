#pragma once
// One call in flight per key, shared by every caller that asks for the same key meanwhile.
//
// A caller that finds no call for its key starts one; callers that come while it runs wait for
// it and each gets its outcome. Nothing is kept once the call has ended: the next caller starts
// a new one. The call runs under a scope of its own, not under any caller's: a caller whose
// scope ends (client gone, deadline) stops waiting and the call goes on for the others; it is
// cancelled when its last caller has left.
//
// So that each caller sees what it would have seen alone, a caller joins a call only when the
// call cannot end by its own time limit (`callLimit`, counted from its start) before the
// caller's deadline would have ended the caller's own call; a caller that comes too late
// starts a fresh call (which then takes the key), and one without a deadline never joins.
//
// The outcome is shared, not copied, between the callers. Waiting holds no thread: each caller
// is resumed on its own executor. The call itself runs on the executor of the caller that
// started it, which it keeps busy (a work guard) until it has ended.

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/scope.h"

namespace base {

struct SharedCallFigures {
  std::uint64_t started = 0;  // calls started
  std::uint64_t joined = 0;   // callers that waited for a call another caller had started
  std::uint64_t waiting = 0;  // callers waiting now
};

template <class Key, class Value>
class SharedCalls {
 public:
  using Clock = Scope::Clock;

  // What a caller gets: the call's value (shared with the other callers), or what the call
  // threw, or neither when the caller's own scope ended first.
  struct Outcome {
    std::shared_ptr<const Value> value;
    std::exception_ptr failure;
  };

  using Figures = SharedCallFigures;

  explicit SharedCalls(Clock::duration callLimit) : state_(std::make_shared<State>(callLimit)) {}

  // The outcome of `start(callScope)` for `key`, from a call in flight when there is one that
  // this caller may join. `start` returns a Task<Value>; it and what it refers to must live
  // until the call is over (a call outlives the caller that started it when others wait).
  template <class Start>
  Task<Outcome> run(const Scope& scope, Key key, Start start) const {
    if (scope.done()) co_return Outcome{};
    // The coroutine only waits: what it sets up is done by plain functions, and no temporary
    // that owns anything stands in a co_await expression (GCC 12 can destroy such a temporary
    // twice).
    auto ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter = enter(state_, scope, std::move(key), std::move(start), ex);
    Scope::Subscription cancelled = watch(state_, scope, waiter);
    auto wait = resumption(*state_, *waiter);
    Outcome outcome = co_await std::move(wait);
    waiter->timer.cancel();
    co_return outcome;
  }

  Figures figures() const {
    std::lock_guard lock(state_->mu);
    return Figures{state_->started, state_->joined, state_->waiting};
  }

 private:
  struct Entry;

  // The suspended caller's completion handler, whatever its type.
  struct Resumer {
    virtual ~Resumer() = default;
    virtual void operator()(Outcome outcome) = 0;
  };
  template <class Handler>
  struct ResumerOf final : Resumer {
    explicit ResumerOf(Handler h) : handler(std::move(h)) {}
    void operator()(Outcome outcome) override { std::move(handler)(std::move(outcome)); }
    Handler handler;
  };

  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : executor(ex), timer(ex) {}
    boost::asio::any_io_executor executor;
    boost::asio::steady_timer timer;  // the caller's deadline; used on the caller's executor only
    // Guarded by State::mu.
    std::shared_ptr<Entry> entry;  // the call waited for, until the waiter is settled
    bool settled = false;
    std::optional<Outcome> outcome;    // settled before armed
    std::unique_ptr<Resumer> handler;  // armed before settled
  };

  struct Entry {
    explicit Entry(Key k) : key(std::move(k)) {}
    const Key key;
    Scope scope = Scope::root();
    Clock::time_point joinableUntil;             // callers whose deadline is later start their own call
    std::list<std::shared_ptr<Waiter>> waiters;  // guarded by State::mu
    bool over = false;                           // guarded by State::mu
  };

  struct State {
    explicit State(Clock::duration limit) : callLimit(limit) {}

    // Lists the waiter on the call for `key` it may join, or on a new call, which it returns.
    std::shared_ptr<Entry> join(const Key& key, const Scope& scope, const std::shared_ptr<Waiter>& waiter) {
      const std::optional<Clock::time_point> deadline = scope.deadline();
      std::lock_guard lock(mu);
      ++waiting;
      if (auto it = calls.find(key);
          it != calls.end() && deadline && *deadline <= it->second->joinableUntil) {
        ++joined;
        waiter->entry = it->second;
        it->second->waiters.push_back(waiter);
        return nullptr;
      }
      auto entry = std::make_shared<Entry>(key);
      entry->joinableUntil = Clock::now() + callLimit;
      entry->waiters.push_back(waiter);
      waiter->entry = entry;
      calls.insert_or_assign(key, entry);
      ++started;
      return entry;
    }

    // The waiter's scope has ended: it stops waiting, and a call nobody waits for any more is
    // cancelled (outside the lock: cancelling runs the call's own callbacks).
    void leave(const std::shared_ptr<Waiter>& waiter) {
      std::optional<Scope> orphan;
      {
        std::lock_guard lock(mu);
        if (waiter->settled) return;
        const std::shared_ptr<Entry> entry = waiter->entry;
        entry->waiters.remove(waiter);
        if (entry->waiters.empty() && !entry->over) {
          entry->over = true;
          forget(entry);
          orphan = entry->scope;
        }
        settle(*waiter, Outcome{});
      }
      if (orphan) orphan->cancel();
    }

    // The call has ended: every waiter still there gets its outcome.
    void finish(const std::shared_ptr<Entry>& entry, const Outcome& outcome) {
      std::lock_guard lock(mu);
      if (!entry->over) {
        entry->over = true;
        forget(entry);
      }
      for (const std::shared_ptr<Waiter>& w : entry->waiters) settle(*w, outcome);
      entry->waiters.clear();
    }

    // The caller is suspended and ready to be resumed: at once when its outcome is already there.
    template <class Handler>
    void arm(Waiter& waiter, Handler h) {
      std::unique_ptr<Resumer> handler = std::make_unique<ResumerOf<Handler>>(std::move(h));
      std::lock_guard lock(mu);
      if (waiter.outcome) {
        resume(waiter.executor, std::move(handler), std::move(*waiter.outcome));
      } else {
        waiter.handler = std::move(handler);
      }
    }

    // Called once per waiter, with mu held; resuming only posts to the caller's executor.
    void settle(Waiter& w, Outcome outcome) {
      w.settled = true;
      w.entry.reset();
      --waiting;
      if (w.handler) {
        resume(w.executor, std::move(w.handler), std::move(outcome));
      } else {
        w.outcome = std::move(outcome);
      }
    }

    static void resume(const boost::asio::any_io_executor& ex, std::unique_ptr<Resumer> handler,
                       Outcome outcome) {
      boost::asio::post(ex, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        (*handler)(std::move(outcome));
      });
    }

    // Drops the key's entry when it is this one (a later call may have taken the key).
    void forget(const std::shared_ptr<Entry>& entry) {
      if (auto it = calls.find(entry->key); it != calls.end() && it->second == entry) calls.erase(it);
    }

    const Clock::duration callLimit;
    std::mutex mu;
    std::map<Key, std::shared_ptr<Entry>> calls;         // guarded by mu
    std::uint64_t started = 0, joined = 0, waiting = 0;  // guarded by mu
  };

  template <class Start, class Work>
  static Task<void> drive(std::shared_ptr<State> state, std::shared_ptr<Entry> entry, Start start,
                          Work work) {
    Outcome outcome;
    try {
      auto value = co_await start(entry->scope);
      outcome.value = std::make_shared<const Value>(std::move(value));
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    state->finish(entry, outcome);
    work.reset();
  }

  // Lists a new waiter on the call it may join, or on a call it starts on `ex`.
  template <class Start>
  static std::shared_ptr<Waiter> enter(const std::shared_ptr<State>& state, const Scope& scope, Key key,
                                       Start start, const boost::asio::any_io_executor& ex) {
    auto waiter = std::make_shared<Waiter>(ex);
    if (std::shared_ptr<Entry> started = state->join(key, scope, waiter)) {
      boost::asio::co_spawn(
          ex, drive(state, std::move(started), std::move(start), boost::asio::make_work_guard(ex)),
          boost::asio::detached);
    }
    return waiter;
  }

  // The waiter leaves when its scope is cancelled or its deadline passes. A scope cancelled
  // already calls back at once, on this thread: the waiter is listed by then.
  static Scope::Subscription watch(const std::shared_ptr<State>& state, const Scope& scope,
                                   const std::shared_ptr<Waiter>& waiter) {
    Scope::Subscription cancelled = scope.onDone([state, waiter] { state->leave(waiter); });
    if (const auto deadline = scope.deadline()) {
      waiter->timer.expires_at(*deadline);
      waiter->timer.async_wait(
          [state, weak = std::weak_ptr<Waiter>(waiter)](const boost::system::error_code& ec) {
            if (ec) return;
            if (const auto w = weak.lock()) state->leave(w);
          });
    }
    return cancelled;
  }

  // Resumes the caller once the waiter is settled (the coroutine holds both meanwhile).
  static Task<Outcome> resumption(State& state, Waiter& waiter) {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome)>(
        [&state, &waiter](auto handler) { state.arm(waiter, std::move(handler)); },
        boost::asio::use_awaitable);
  }

  std::shared_ptr<State> state_;
};

}  // namespace base
