#include "dovek-core/session/budget/budget_check_testing.h"

#include <gtest/gtest.h>

#include "dovek-core/session/budget/context_budget.h"
#include "dovek-core/session/chat_session.h"

namespace dovek_core::session::budget_check::test_support {

using dovek_session_store::compaction::CompactionTrigger;

BudgetCheckTest::BudgetCheckTest() = default;
BudgetCheckTest::~BudgetCheckTest() = default;

ChatSession BudgetCheckTest::conversation(size_t messages) {
  ChatSession s = plain_session();
  for (size_t i = 0; i < messages; ++i) {
    s.history.push_back(i % 2 == 0 ? Message::user_text(std::string(3'000, 'u'))
                                   : Message::assistant_text(std::string(3'000, 'a')));
  }
  // Large enough for request_limits to succeed; tests put their own capacity in place afterwards.
  s.capacity = ModelCapacity{1'000'000'000, kReserve};
  ChatRequest r = s.build_request_with_history({}, false, s.history);
  EXPECT_TRUE(s.request_limits(r).has_value());
  // The raw estimate, free of calibration, for a request without tools or plan mode, as the tests
  // then prepare it.
  estimate = context_budget::estimate_request(r).value();
  return s;
}

Compact BudgetCheckTest::summarizing(CompactionResult result, bool shrink) {
  // Captures the fixture, so the callback must not outlive the test.
  return [this, result, shrink](ChatSession& s, CompactionTrigger trigger) {
    ++compactions;
    EXPECT_EQ(trigger, CompactionTrigger::Auto);
    if (shrink) s.history = {Message::user_text("summary")};
    return std::expected<CompactionResult, DovekError>(result);
  };
}

}  // namespace dovek_core::session::budget_check::test_support
