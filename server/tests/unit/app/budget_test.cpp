#include "app/budget.h"

#include <gtest/gtest.h>

namespace {

using app::DailyBudget;
using std::chrono::hours;
using std::chrono::seconds;

// 2026-12-17 00:00:00 UTC.
const DailyBudget::Clock::time_point kMidnight{seconds(1797465600)};

TEST(DailyBudget, RefusedPastTheBudgetUntilMidnightUTC) {
  DailyBudget budget(2);
  const auto noon = kMidnight + hours(12);
  EXPECT_TRUE(budget.take(noon).allowed);
  EXPECT_TRUE(budget.take(noon + seconds(1)).allowed);
  EXPECT_EQ(budget.usedToday(noon), 2u);
  const DailyBudget::Taken refused = budget.take(noon + seconds(2));
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retryAfter, 12u * 3600 - 2);
  // One second before midnight: one second to wait, never zero.
  EXPECT_EQ(budget.take(kMidnight + hours(24) - seconds(1)).retryAfter, 1u);
  EXPECT_EQ(budget.take(kMidnight + hours(24) - std::chrono::milliseconds(1)).retryAfter, 1u);
  EXPECT_EQ(budget.refused(), 3u);
  // The next UTC day has the whole budget again, and no more.
  const auto tomorrow = kMidnight + hours(24);
  EXPECT_EQ(budget.usedToday(tomorrow), 0u);
  EXPECT_TRUE(budget.take(tomorrow).allowed);
  EXPECT_TRUE(budget.take(tomorrow + hours(23)).allowed);
  EXPECT_FALSE(budget.take(tomorrow + hours(23)).allowed);
}

}  // namespace
