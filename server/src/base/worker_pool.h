#pragma once
// Elastic pool of worker threads for work that may block for a long time (a request waiting
// on a slow upstream). A job never waits for a busy thread: when no thread is idle a new one
// is started, so hundreds of hung jobs cannot hold up the next one. Idle threads exit after a
// while. Threads get small stacks, since most of them only wait. Private to base.

#include <chrono>
#include <cstddef>
#include <memory>

namespace base::detail {

class Job {
 public:
  virtual void run() = 0;

 protected:
  ~Job() = default;
};

class WorkerPool {
 public:
  WorkerPool(std::size_t stackBytes, std::chrono::milliseconds idleExit);
  // Waits until every thread has exited. Jobs still queued or running must have finished.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job->run() on a worker thread. The job must stay alive until run() returns. When no
  // thread can be created at all, the job runs on the calling thread.
  void submit(Job* job);

  std::size_t threadCount() const;  // live threads, busy or idle

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace base::detail
