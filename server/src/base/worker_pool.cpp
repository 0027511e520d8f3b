#include "base/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace base::detail {

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable work;    // a job was queued, or the pool stops
  std::condition_variable exited;  // a thread ended
  std::deque<Job*> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
  std::size_t stackBytes = 0;
  std::chrono::milliseconds idleExit{0};
};

namespace {

using StatePtr = std::shared_ptr<WorkerPool::State>;

void workerLoop(const StatePtr& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (!s->queue.empty()) {
      Job* job = s->queue.front();
      s->queue.pop_front();
      lock.unlock();
      job->run();
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    const bool woken = s->work.wait_for(lock, s->idleExit, [&] { return !s->queue.empty() || s->stopping; });
    --s->idle;
    if (!woken) break;  // idle for too long
  }
  --s->threads;
  s->exited.notify_all();
}

void* threadMain(void* arg) {
  std::unique_ptr<StatePtr> state(static_cast<StatePtr*>(arg));
  workerLoop(*state);
  return nullptr;
}

// Starts one detached thread with a small stack; false when the system refuses.
bool startThread(const StatePtr& s) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, std::max<std::size_t>(s->stackBytes, PTHREAD_STACK_MIN));
  auto* arg = new StatePtr(s);
  pthread_t id;
  const int rc = pthread_create(&id, &attr, threadMain, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete arg;
  return rc == 0;
}

// GCC announces its sanitizers with macros, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GALLERY_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GALLERY_SANITIZED_BUILD 1
#endif
#endif

std::size_t effectiveStack(std::size_t requested) {
#if defined(GALLERY_SANITIZED_BUILD)
  // Instrumented code needs several times the stack of the plain build.
  return requested * 4;
#else
  return requested;
#endif
}

}  // namespace

WorkerPool::WorkerPool(std::size_t stackBytes, std::chrono::milliseconds idleExit)
    : state_(std::make_shared<State>()) {
  state_->stackBytes = effectiveStack(stackBytes);
  state_->idleExit = idleExit;
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  state_->exited.wait(lock, [&] { return state_->threads == 0; });
}

void WorkerPool::submit(Job* job) {
  {
    std::lock_guard lock(state_->mu);
    state_->queue.push_back(job);
    // Every idle thread takes one queued job; a job beyond that needs a new thread.
    if (state_->queue.size() <= state_->idle) {
      state_->work.notify_one();
      return;
    }
    ++state_->threads;
  }
  if (startThread(state_)) return;
  std::unique_lock lock(state_->mu);
  --state_->threads;
  if (state_->threads > 0) return;  // a running thread will take it when it is free
  // No thread at all: run it here rather than never.
  auto it = std::find(state_->queue.begin(), state_->queue.end(), job);
  if (it == state_->queue.end()) return;
  state_->queue.erase(it);
  lock.unlock();
  job->run();
}

std::size_t WorkerPool::threadCount() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

}  // namespace base::detail
