#include "base/scope.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace base {

// The cancelling itself is std::stop_source's: it runs every registered callback once, on the
// cancelling thread, and unregistering waits for a callback running on another thread. What is
// ours is the deadline and the reason a scope ended.
struct Scope::State {
  enum class End { None, Canceled, DeadlineExceeded };

  // Ends this scope when its parent ends, with the parent's reason unless this scope's own
  // deadline passed first.
  struct FromParent {
    State* self;
    void operator()() const noexcept { self->end(self->parent->ended.load()); }
  };

  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // kept alive while a child is registered with it
  std::atomic<End> ended{End::None};
  std::optional<std::stop_callback<FromParent>> link;  // registered last, dropped first

  bool pastDeadline() const { return deadline && Clock::now() >= *deadline; }

  void end(End why) {
    // A scope whose deadline had already passed keeps that as the reason it ended.
    if (pastDeadline()) why = End::DeadlineExceeded;
    End none = End::None;
    ended.compare_exchange_strong(none, why);  // the first cause sticks
    source.request_stop();
  }
};

Scope Scope::root() {
  return Scope(std::make_shared<State>());
}

Scope Scope::withTimeout(Clock::duration timeout) const {
  auto child = std::make_shared<State>();
  const auto now = Clock::now();
  // Saturate instead of overflowing for absurdly long time-outs.
  child->deadline = timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  if (state_->deadline && *state_->deadline < *child->deadline) child->deadline = state_->deadline;
  child->parent = state_;
  child->link.emplace(state_->source.get_token(), State::FromParent{child.get()});
  return Scope(std::move(child));
}

void Scope::cancel() const {
  state_->end(State::End::Canceled);
}

bool Scope::done() const {
  return state_->source.stop_requested() || state_->pastDeadline();
}

std::optional<Error> Scope::reason() const {
  State::End end = state_->ended.load();
  if (end == State::End::None && state_->pastDeadline()) end = State::End::DeadlineExceeded;
  switch (end) {
    case State::End::Canceled:
      return Error("context canceled");
    case State::End::DeadlineExceeded:
      return Error("context deadline exceeded");
    case State::End::None:
      break;
  }
  return std::nullopt;
}

std::optional<Scope::Clock::time_point> Scope::deadline() const {
  return state_->deadline;
}

bool Scope::waitUntil(Clock::time_point until) const {
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::mutex mu;
  std::condition_variable_any woken;
  std::unique_lock lock(mu);
  woken.wait_until(lock, state_->source.get_token(), until, [] { return false; });
  return done();
}

Scope::Subscription Scope::onDone(std::function<void()> fn) const {
  if (state_->source.stop_requested()) {
    fn();
    return Subscription();
  }
  Subscription sub;
  sub.callback_ =
      std::make_unique<std::stop_callback<std::function<void()>>>(state_->source.get_token(), std::move(fn));
  return sub;
}

}  // namespace base
