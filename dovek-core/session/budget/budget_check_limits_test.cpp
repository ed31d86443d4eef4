/*
 * Covers the ways out of the budget check other than a plain send: a failed compaction, an
 * estimate scaled by calibration, a capacity with no room for input, and a cancelled turn. Each
 * test takes a session from conversation(), whose request estimate is known, and then sets the
 * capacity or token that forces its case.
 */
#include "dovek-core/session/budget/budget_check.h"

#include <gtest/gtest.h>

#include "dovek-core/session/budget/budget_check_testing.h"
#include "dovek-core/session/budget/context_budget.h"

namespace dovek_core::session::budget_check {
namespace {

using dovek_execution_contracts::cancel::CancelToken;
using dovek_session_store::compaction::CompactionTrigger;
using test_support::BudgetCheckTest;
using test_support::kReserve;

TEST_F(BudgetCheckTest, CompactionErrorIsReturned) {
  ChatSession s = conversation();
  // The window less the reserve equals the estimate, so the headroom alone puts the request over
  // budget and the compaction is tried.
  s.capacity = ModelCapacity{estimate + kReserve, kReserve};
  auto r = prepare_budgeted_request(
      s, {}, false, CancelToken(),
      {[](ChatSession&, CompactionTrigger) {
         return std::expected<CompactionResult, DovekError>(std::unexpected(DovekError::EmptyCompactionSummary{}));
       },
       {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<DovekError::EmptyCompactionSummary>());
}

TEST_F(BudgetCheckTest, CalibrationRaisesTheEstimateNeverLowersIt) {
  for (auto [observed, estimated, over] : {std::tuple{5'000, 4'000, true}, std::tuple{3'000, 4'000, false}}) {
    ChatSession s = conversation(1);
    // The raw estimate fits; a quarter more does not.
    s.capacity = ModelCapacity{estimate + kReserve + estimate / 5, kReserve};
    // 5,000 observed for 4,000 estimated scales by 1.25 and overshoots; 3,000 for 4,000 would
    // scale to three quarters, but the raw estimate stands as the floor.
    s.context_budget.calibration = std::pair<uint64_t, uint64_t>(observed, estimated);
    auto r = prepare_budgeted_request(s, {}, false, CancelToken(), {});
    EXPECT_EQ(!r.has_value(), over);
  }
}

TEST_F(BudgetCheckTest, CapacityTooSmallForTheReservation) {
  ChatSession s = conversation();
  // Headroom of a twentieth of the window, 5,000 tokens, takes all that the reservation leaves.
  s.capacity = ModelCapacity{100'000, 95'000};
  auto r = prepare_budgeted_request(s, {}, false, CancelToken(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "The context capacity (100000 tokens) cannot accommodate the response reservation (95000 tokens) and "
            "estimation headroom. Check the configured capacity or select a larger context model.");
}

TEST_F(BudgetCheckTest, CancelledBeforeResolutionReturnsTheRequestUnchecked) {
  ChatSession s = conversation(1);
  // Without a cached capacity a live token would lead to a fetch, so zero fetches shows that the
  // token is looked at first.
  s.capacity.reset();
  CancelToken cancel;
  cancel.cancel();
  int fetches = 0;
  auto r = prepare_budgeted_request(s, {}, false, cancel,
                                    {summarizing(), [&](const ChatSession&, std::stop_token) {
                                       ++fetches;
                                       return std::expected<std::vector<gateway::models::Model>, DovekError>();
                                     }});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(compactions, 0);
  EXPECT_FALSE(r->max_tokens);
}

}  // namespace
}  // namespace dovek_core::session::budget_check
