#include "base/scope.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

// Lock order: a scope's mutex is never held while another scope's mutex is taken, except by a
// child's destructor, which takes its parent's mutex while holding nothing.
struct Scope::State {
  enum class End { None, Canceled, DeadlineExceeded };

  // Fixed at creation, read without the lock.
  std::shared_ptr<State> parent;  // keeps the parent alive while a child needs it
  std::uint64_t idInParent = 0;   // 0: not registered with the parent
  std::optional<Clock::time_point> deadline;

  std::mutex mu;
  std::condition_variable cv;  // signalled when the scope ends and when a callback finishes
  End end = End::None;
  std::uint64_t nextId = 1;
  // Children are held weakly: dropping a child frees it, and its destructor removes the entry.
  std::map<std::uint64_t, std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t runningId = 0;  // callback being called right now, 0 when none
  std::thread::id runner;

  ~State() {
    if (parent && idInParent != 0) {
      std::lock_guard lock(parent->mu);
      parent->children.erase(idInParent);
    }
  }

  bool pastDeadline() const { return deadline && Clock::now() >= *deadline; }

  // Calls the registered callbacks one at a time, without holding the lock while one runs.
  void runCallbacks() {
    std::unique_lock lock(mu);
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      std::function<void()> fn = std::move(it->second);
      runningId = it->first;
      runner = std::this_thread::get_id();
      callbacks.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;  // whatever it captured goes away before the lock is taken again
      lock.lock();
      runningId = 0;
      cv.notify_all();
    }
  }

  static void cancel(const std::shared_ptr<State>& s, End reason) {
    std::vector<std::shared_ptr<State>> kids;
    {
      std::lock_guard lock(s->mu);
      if (s->end != End::None) return;
      // A scope whose deadline had already passed keeps that as the reason it ended.
      if (reason == End::Canceled && s->pastDeadline()) reason = End::DeadlineExceeded;
      s->end = reason;
      for (auto& [id, weak] : s->children) {
        if (auto kid = weak.lock()) kids.push_back(std::move(kid));
      }
      s->children.clear();
      s->cv.notify_all();
    }
    s->runCallbacks();
    for (const auto& kid : kids) cancel(kid, reason);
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
  std::lock_guard lock(state_->mu);
  if (state_->end != State::End::None) {
    child->end = state_->end;
  } else {
    child->idInParent = state_->nextId++;
    state_->children.emplace(child->idInParent, child);
  }
  return Scope(std::move(child));
}

void Scope::cancel() const {
  State::cancel(state_, State::End::Canceled);
}

bool Scope::done() const {
  std::lock_guard lock(state_->mu);
  return state_->end != State::End::None || state_->pastDeadline();
}

std::optional<Error> Scope::reason() const {
  State::End end;
  {
    std::lock_guard lock(state_->mu);
    end = state_->end;
  }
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
  State& s = *state_;
  if (s.deadline && *s.deadline < until) until = *s.deadline;
  std::unique_lock lock(s.mu);
  s.cv.wait_until(lock, until, [&] { return s.end != State::End::None; });
  return s.end != State::End::None || s.pastDeadline();
}

Scope::Subscription Scope::onDone(std::function<void()> fn) const {
  std::unique_lock lock(state_->mu);
  if (state_->end != State::End::None) {
    lock.unlock();
    fn();
    return Subscription();
  }
  Subscription sub;
  sub.state_ = state_;
  sub.id_ = state_->nextId++;
  state_->callbacks.emplace(sub.id_, std::move(fn));
  return sub;
}

Scope::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Scope::Subscription& Scope::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Subscription old(std::move(*this));  // unregisters the current callback on leaving
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Scope::Subscription::~Subscription() {
  if (!state_) return;
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.callbacks.erase(id_) > 0) return;
  // Already taken by a cancelling thread: wait until it returns, unless this is that thread
  // (a callback that drops its own subscription).
  s.cv.wait(lock, [&] { return s.runningId != id_ || s.runner == std::this_thread::get_id(); });
}

}  // namespace base
