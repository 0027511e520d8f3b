#pragma once
// Cancellation scope: a deadline plus a cancelled signal, shared by everything working for one
// request. A child scope (withTimeout) ends when its own deadline passes, when it is cancelled,
// or when its parent ends. The server cancels a request's root scope when the client goes away.
//
// Cancelling is std::stop_source's; a Scope adds the deadline and the reason it ended. A Scope
// is a cheap handle (shared state); copies refer to the same scope. All members are safe to
// call from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace base {

class Scope {
 public:
  using Clock = std::chrono::steady_clock;

  // A scope without deadline that ends only when cancelled.
  static Scope root();

  // A child that ends at min(parent's deadline, now + timeout) or when the parent ends.
  Scope withTimeout(Clock::duration timeout) const;

  // Ends this scope (and its children). Idempotent.
  void cancel() const;

  // True once cancelled or past the deadline.
  bool done() const;

  // Why the scope ended: Error("context canceled") or Error("context deadline exceeded");
  // std::nullopt while it is still live. The first cause sticks: cancelling a scope whose
  // deadline has already passed leaves it "context deadline exceeded", and a scope ended
  // through its parent takes the parent's reason unless its own deadline passed first.
  std::optional<Error> reason() const;

  std::optional<Clock::time_point> deadline() const;

  // Blocks until `until` or until the scope ends, whichever comes first. Returns true when the
  // scope has ended.
  bool waitUntil(Clock::time_point until) const;

  // Calls `fn` once when the scope is cancelled, directly or through an ancestor (at once, on
  // the calling thread, if it already is). A deadline passing is not such an event: code that
  // waits computes its own time-outs from deadline(). The callback runs on the cancelling
  // thread; it must be quick, must not block and must not throw. Destroying the returned handle
  // unregisters the callback (and waits for a running call to finish, unless it is the callback
  // itself that drops it). The handle of a callback that already ran at once is empty.
  class Subscription;
  [[nodiscard]] Subscription onDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Scope(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// A registered onDone callback; dropping it unregisters the callback.
class Scope::Subscription {
 private:
  friend class Scope;
  std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
};

}  // namespace base
