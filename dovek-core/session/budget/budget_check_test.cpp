/*
 * Checks when the budget check compacts and what it does with the outcome. The fixture's estimate
 * is the measure: each test sets a window relative to it, so that the request lands exactly on the
 * threshold or just over the safe budget. The summarizing() callback counts its calls, which shows
 * that compaction runs once at most and not at all when it is switched off or the history has one
 * message.
 */
#include "dovek-core/session/budget/budget_check.h"

#include <gtest/gtest.h>

#include "dovek-core/session/budget/budget_check_testing.h"
#include "dovek-core/session/budget/context_budget.h"

namespace dovek_core::session::budget_check {
namespace {

using dovek_execution_contracts::cancel::CancelToken;
using test_support::BudgetCheckTest;
using test_support::kReserve;

TEST(DecisionThreshold, RaisedAboveTheLastCompactionsEstimate) {
  EXPECT_EQ(decision_threshold(40'000, 50'000), 54'000u);
  EXPECT_EQ(decision_threshold(40'000, std::nullopt), 40'000u);
  // An estimate far below the threshold leaves it as it is, since 10 plus 4,000 is less than
  // 40,000.
  EXPECT_EQ(decision_threshold(40'000, 10), 40'000u);
  EXPECT_EQ(decision_threshold(5, 5), 6u);  // the margin is at least 1
  // The sum saturates; wrapping round would give 9 and drop the threshold back to 100.
  EXPECT_EQ(decision_threshold(100, UINT64_MAX), UINT64_MAX);
}

TEST_F(BudgetCheckTest, ReachingTheThresholdCompactsOnceAndSendsTheSmallerRequest) {
  ChatSession s = conversation();
  s.capacity = ModelCapacity{estimate * 100, kReserve};
  // Estimate and threshold are equal, so this also pins that reaching the threshold is enough.
  s.auto_compact_threshold_percent = 1;  // threshold == estimate, far below the budget
  auto r = prepare_budgeted_request(s, {}, false, CancelToken(), {summarizing(), {}});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(compactions, 1);
  ASSERT_EQ(s.history.size(), 1u);
  EXPECT_LT(context_budget::estimate_request(*r).value(), estimate);
  EXPECT_EQ(r->max_tokens, std::optional<uint64_t>(kReserve));
  // The recorded threshold is the one from before the compaction; the second estimate is not
  // recorded.
  EXPECT_EQ(s.usage.auto_compact_threshold, std::optional<uint64_t>(estimate));
}

TEST_F(BudgetCheckTest, WithoutAutomaticCompactionTheRequestIsSentUnchanged) {
  ChatSession s = conversation();
  s.capacity = ModelCapacity{estimate * 100, kReserve};
  s.auto_compact_threshold_percent = 1;
  s.auto_compact_enabled = false;
  auto r = prepare_budgeted_request(s, {}, false, CancelToken(), {summarizing(), {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(compactions, 0);
  EXPECT_EQ(context_budget::estimate_request(*r).value(), estimate);
  EXPECT_FALSE(s.usage.auto_compact_threshold);
}

TEST_F(BudgetCheckTest, OverBudget) {
  struct Case {
    size_t messages;
    // What the compaction reports, whether or not shrink makes it replace the history.
    CompactionResult result;
    bool shrink;
    int compactions;
    bool sent;  // else ContextBudget {estimate, budget}
  };
  for (const Case& c : {
           Case{1, CompactionResult::Compacted, true, 0, false},         // one message: never compacted
           Case{2, CompactionResult::Compacted, false, 1, false},        // no second compaction
           Case{2, CompactionResult::NothingToCompact, false, 1, true},  // the request goes as built
           Case{2, CompactionResult::Cancelled, false, 1, true},
       }) {
    SCOPED_TRACE(c.messages * 10 + c.compactions);
    compactions = 0;
    ChatSession s = conversation(c.messages);
    uint64_t window = estimate + kReserve;  // budget = estimate - ceil(window / 20)
    s.capacity = ModelCapacity{window, kReserve};
    // Adding 19 before dividing rounds the twentieth up: a window of 3,021 keeps 152 tokens of
    // headroom, not 151.
    uint64_t budget = estimate - (window + 19) / 20;
    auto r = prepare_budgeted_request(s, {}, false, CancelToken(), {summarizing(c.result, c.shrink), {}});
    EXPECT_EQ(compactions, c.compactions);
    if (c.sent) {
      ASSERT_TRUE(r.has_value());
      // The same estimate as before shows that the request was sent although it is over the
      // budget.
      EXPECT_EQ(context_budget::estimate_request(*r).value(), estimate);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "Estimated request context (" + std::to_string(estimate) +
                                           " tokens) exceeds the safe budget (" + std::to_string(budget) +
                                           " tokens). Use /compact, reduce input, or select a larger context model.");
    }
  }
}

}  // namespace
}  // namespace dovek_core::session::budget_check
