#include "base/scope.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace base {

struct Scope::State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  bool expiredFirst = false;  // the deadline had already passed when cancel() came
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the chain alive as long as a child lives
  std::vector<std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  std::uint64_t runningId = 0;  // callback being called by cancel(), 0 when none
  std::thread::id runningThread;
};

namespace {

bool pastDeadline(const Scope::State& s) {
  return s.deadline && Scope::Clock::now() >= *s.deadline;
}

void cancelState(const std::shared_ptr<Scope::State>& s) {
  std::vector<std::weak_ptr<Scope::State>> children;
  {
    std::unique_lock lock(s->mu);
    if (s->cancelled.load()) return;
    s->expiredFirst = pastDeadline(*s);
    s->cancelled.store(true);
    children.swap(s->children);
    s->cv.notify_all();
    // Callbacks run one at a time without the lock, so that they may touch the scope; an
    // unsubscribing thread waits for the one that is running.
    while (!s->callbacks.empty()) {
      auto node = s->callbacks.extract(s->callbacks.begin());
      s->runningId = node.key();
      s->runningThread = std::this_thread::get_id();
      lock.unlock();
      node.mapped()();
      lock.lock();
      s->runningId = 0;
      s->cv.notify_all();
    }
  }
  for (auto& weak : children) {
    if (auto child = weak.lock()) cancelState(child);
  }
}

}  // namespace

Scope Scope::root() {
  return Scope(std::make_shared<State>());
}

Scope Scope::withTimeout(Clock::duration timeout) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->deadline = Clock::now() + timeout;
  bool parentCancelled = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->deadline) child->deadline = std::min(*child->deadline, *state_->deadline);
    parentCancelled = state_->cancelled.load();
    if (!parentCancelled) {
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  if (parentCancelled) cancelState(child);
  return Scope(std::move(child));
}

void Scope::cancel() const {
  cancelState(state_);
}

bool Scope::done() const {
  return state_->cancelled.load() || pastDeadline(*state_);
}

std::optional<Error> Scope::reason() const {
  std::lock_guard lock(state_->mu);
  if (state_->cancelled.load() && !state_->expiredFirst) return Error("context canceled");
  if (state_->cancelled.load() || pastDeadline(*state_)) return Error("context deadline exceeded");
  return std::nullopt;
}

std::optional<Scope::Clock::time_point> Scope::deadline() const {
  return state_->deadline;
}

bool Scope::waitUntil(Clock::time_point until) const {
  if (state_->deadline) until = std::min(until, *state_->deadline);
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return state_->cancelled.load(); });
  lock.unlock();
  return done();
}

Scope::Subscription Scope::onDone(std::function<void()> fn) const {
  Subscription sub;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load()) {
      sub.state_ = state_;
      sub.id_ = state_->nextId++;
      state_->callbacks.emplace(sub.id_, std::move(fn));
      return sub;
    }
  }
  fn();
  return sub;
}

Scope::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Scope::Subscription& Scope::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Subscription old(std::move(*this));
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Scope::Subscription::~Subscription() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->callbacks.erase(id_);
  if (state_->runningId == id_ && state_->runningThread != std::this_thread::get_id()) {
    state_->cv.wait(lock, [&] { return state_->runningId != id_; });
  }
}

}  // namespace base
