#include "dovek-core/session/budget_check.h"

#include <gtest/gtest.h>

#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/context_budget.h"
#include "dovek-core/session/session_testing.h"
#include "testing/temp_home.h"

namespace dovek_core::session::budget_check {
namespace {

using dovek_execution_contracts::cancel::CancelToken;
using dovek_session_store::compaction::CompactionTrigger;

constexpr uint64_t kReserve = 1'000;

// Holds the estimate of the last conversation built and the number of compactions run; the tests
// derive capacities from the first and check the second.
class BudgetCheckTest : public test_support::SessionTest {
 protected:
  // A two-message conversation and the estimate of its request.
  ChatSession conversation(size_t messages = 2) {
    ChatSession s = plain_session();
    for (size_t i = 0; i < messages; ++i) {
      s.history.push_back(i % 2 == 0 ? Message::user_text(std::string(3'000, 'u'))
                                     : Message::assistant_text(std::string(3'000, 'a')));
    }
    // Large enough for the limits to succeed whatever the estimate is; tests that need tight
    // limits replace it afterwards.
    s.capacity = ModelCapacity{1'000'000'000, kReserve};
    ChatRequest r = s.build_request_with_history({}, false, s.history);
    // Called for its side effect too: it fills max_tokens, so the request is estimated with its
    // output reservation in place.
    EXPECT_TRUE(s.request_limits(r).has_value());
    estimate = context_budget::estimate_request(r).value();
    return s;
  }

  // Compacts into one short message, counting its calls.
  Compact summarizing(CompactionResult result = CompactionResult::Compacted, bool shrink = true) {
    // Captures the fixture by pointer for the counter, so the hook must not outlive the test.
    return [this, result, shrink](ChatSession& s, CompactionTrigger trigger) {
      ++compactions;
      EXPECT_EQ(trigger, CompactionTrigger::Auto);
      if (shrink) s.history = {Message::user_text("summary")};
      return std::expected<CompactionResult, DovekError>(result);
    };
  }

  uint64_t estimate = 0;
  int compactions = 0;
};

TEST(DecisionThreshold, RaisedAboveTheLastCompactionsEstimate) {
  // The last compaction left more than the threshold, so the result lies 4000 above that estimate;
  // otherwise the next check would compact again at once.
  EXPECT_EQ(decision_threshold(40'000, 50'000), 54'000u);
  EXPECT_EQ(decision_threshold(40'000, std::nullopt), 40'000u);
  // A last estimate far below the threshold leaves it as it is.
  EXPECT_EQ(decision_threshold(40'000, 10), 40'000u);
  EXPECT_EQ(decision_threshold(5, 5), 6u);  // the margin is at least 1
  // The sum saturates; wrapping would give a tiny threshold and constant compaction.
  EXPECT_EQ(decision_threshold(100, UINT64_MAX), UINT64_MAX);
}

TEST_F(BudgetCheckTest, ReachingTheThresholdCompactsOnceAndSendsTheSmallerRequest) {
  ChatSession s = conversation();
  // One percent of a hundred times the estimate is the estimate itself, so this also shows that
  // equality is enough to trigger compaction.
  s.capacity = ModelCapacity{estimate * 100, kReserve};
  s.auto_compact_threshold_percent = 1;  // threshold == estimate, far below the budget
  auto r = prepare_budgeted_request(s, {}, false, CancelToken(), {summarizing(), {}});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(compactions, 1);
  ASSERT_EQ(s.history.size(), 1u);
  EXPECT_LT(context_budget::estimate_request(*r).value(), estimate);
  EXPECT_EQ(r->max_tokens, std::optional<uint64_t>(kReserve));
  // The recorded threshold is the one computed from the capacity, before the smaller request was
  // built.
  EXPECT_EQ(s.usage.auto_compact_threshold, std::optional<uint64_t>(estimate));
}

TEST_F(BudgetCheckTest, WithoutAutomaticCompactionTheRequestIsSentUnchanged) {
  ChatSession s = conversation();
  s.capacity = ModelCapacity{estimate * 100, kReserve};
  s.auto_compact_threshold_percent = 1;
  // The same capacity as in the test above, so only this switch keeps the compaction from running.
  s.auto_compact_enabled = false;
  auto r = prepare_budgeted_request(s, {}, false, CancelToken(), {summarizing(), {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(compactions, 0);
  EXPECT_EQ(context_budget::estimate_request(*r).value(), estimate);
  // An absent threshold, not zero, is what record_request_budget leaves when compaction is off.
  EXPECT_FALSE(s.usage.auto_compact_threshold);
}

TEST_F(BudgetCheckTest, OverBudget) {
  struct Case {
    size_t messages;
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
    // After the reservation exactly the estimate is left, and the headroom then pushes the budget
    // below it. An estimate of 3000 gives a window of 4000, a headroom of 200 and a budget of
    // 2800.
    uint64_t window = estimate + kReserve;  // budget = estimate - ceil(window / 20)
    s.capacity = ModelCapacity{window, kReserve};
    // Adding 19 before dividing rounds up, matching the headroom in limits_for; rounding down
    // could put the expected message one token off.
    uint64_t budget = estimate - (window + 19) / 20;
    auto r = prepare_budgeted_request(s, {}, false, CancelToken(), {summarizing(c.result, c.shrink), {}});
    EXPECT_EQ(compactions, c.compactions);
    if (c.sent) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(context_budget::estimate_request(*r).value(), estimate);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "Estimated request context (" + std::to_string(estimate) +
                                           " tokens) exceeds the safe budget (" + std::to_string(budget) +
                                           " tokens). Use /compact, reduce input, or select a larger context model.");
    }
  }
}

TEST_F(BudgetCheckTest, CompactionErrorIsReturned) {
  ChatSession s = conversation();
  // Over budget by the headroom, so the hook is reached and its error must come back unchanged.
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
    // The pair is observed against estimated tokens. 5000 over 4000 scales an estimate of 2000 to
    // 2500, above the safe 2230 of a 3400 window; 3000 over 4000 would scale it down, but the raw
    // 2000 is kept and fits.
    s.context_budget.calibration = std::pair<uint64_t, uint64_t>(observed, estimated);
    auto r = prepare_budgeted_request(s, {}, false, CancelToken(), {});
    EXPECT_EQ(!r.has_value(), over);
  }
}

TEST_F(BudgetCheckTest, CapacityTooSmallForTheReservation) {
  ChatSession s = conversation();
  // The exact boundary: 5000 tokens remain and the headroom is also 5000, which leaves nothing for
  // input.
  s.capacity = ModelCapacity{100'000, 95'000};
  auto r = prepare_budgeted_request(s, {}, false, CancelToken(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "The context capacity (100000 tokens) cannot accommodate the response reservation (95000 tokens) and "
            "estimation headroom. Check the configured capacity or select a larger context model.");
}

TEST_F(BudgetCheckTest, CancelledBeforeResolutionReturnsTheRequestUnchecked) {
  ChatSession s = conversation(1);
  // Without a capacity the check would have to look one up, which makes the fetch counter
  // meaningful.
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
  // The reservation is filled in from a known capacity, so it is still unset here.
  EXPECT_FALSE(r->max_tokens);
}

}  // namespace
}  // namespace dovek_core::session::budget_check
