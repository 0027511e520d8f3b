/*
 * Counts jobs per UTC day against a fixed allowance. Both take() and record() lock and pass
 * through count(), which starts a fresh count when the day changes, then either spends a place or
 * counts a refusal along with the seconds left in the day.
 */
#include "app/budget.h"

#include <algorithm>

namespace app {

namespace {

constexpr std::int64_t kDay = 86400;

std::int64_t unixSeconds(DailyBudget::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::int64_t DailyBudget::dayOf(Clock::time_point t) {
  const std::int64_t s = unixSeconds(t);
  // Floors for instants before 1970: s = -1 gives (-1 - 86400 + 1) / 86400 = -1, not 0.
  return s >= 0 ? s / kDay : (s - kDay + 1) / kDay;
}

DailyBudget::Taken DailyBudget::take(Clock::time_point now) {
  std::lock_guard g(lock_);
  return count(now, [this] { return used_ < perDay_; });
}

DailyBudget::Taken DailyBudget::record(bool taken, Clock::time_point now) {
  std::lock_guard g(lock_);
  return count(now, [taken] { return taken; });
}

template <class Allowed>
DailyBudget::Taken DailyBudget::count(Clock::time_point now, Allowed allowed) {
  Taken t;
  t.day = dayOf(now);
  if (t.day != day_) {  // a new UTC day: the whole budget again
    day_ = t.day;
    used_ = 0;
  }
  t.allowed = allowed();
  if (t.allowed) {
    ++used_;
  } else {
    ++refused_;
    // For example, on day 5 with now = 5*86400 + 80000, this gives 6*86400 - now = 6400 seconds.
    t.retryAfter =
        static_cast<std::uint64_t>(std::max<std::int64_t>(1, (t.day + 1) * kDay - unixSeconds(now)));
  }
  return t;
}

std::uint64_t DailyBudget::usedToday(Clock::time_point now) const {
  std::lock_guard g(lock_);
  return day_ == dayOf(now) ? used_ : 0;
}

std::uint64_t DailyBudget::refused() const {
  std::lock_guard g(lock_);
  return refused_;
}

}  // namespace app
