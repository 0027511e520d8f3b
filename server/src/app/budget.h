#pragma once
// The daily job budget of the service's own Kelvo key (GALLERY_DEFAULT_KEY_JOBS_PER_DAY): jobs
// that bring no key of their own spend the operator's credits, so they are counted per UTC day
// and refused past the budget until the next midnight UTC. A job that brings its own key is
// never counted.
//
// A job's place is taken before it is submitted, so concurrent requests can never send more
// than the budget.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace app {

class DailyBudget {
 public:
  using Clock = std::chrono::system_clock;
  explicit DailyBudget(std::uint64_t perDay) : perDay_(perDay) {}

  struct Taken {
    bool allowed = false;
    std::int64_t day = 0;          // days since 1970-01-01, UTC
    std::uint64_t retryAfter = 0;  // refused: whole seconds until midnight UTC (at least 1)
  };
  Taken take(Clock::time_point now = Clock::now());
  // The same as counted elsewhere (the shared database): `taken` or refused there. The counts
  // here then stand for this replica's share, which a fall-back to take() starts from.
  Taken record(bool taken, Clock::time_point now = Clock::now());

  std::uint64_t perDay() const { return perDay_; }
  std::uint64_t usedToday(Clock::time_point now = Clock::now()) const;
  std::uint64_t refused() const;

 private:
  static std::int64_t dayOf(Clock::time_point t);
  // Counts one job of the day of `now` (under the lock): taken when `allowed()`, else refused.
  template <class Allowed>
  Taken count(Clock::time_point now, Allowed allowed);

  const std::uint64_t perDay_;
  mutable std::mutex lock_;
  std::int64_t day_ = 0;
  std::uint64_t used_ = 0;
  std::uint64_t refused_ = 0;
};

}  // namespace app
