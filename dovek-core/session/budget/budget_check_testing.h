#pragma once

// A conversation whose request estimate is known and a counting compaction, for the tests of the
// budget check. The members are compiled once, in budget_check_testing.cpp.

#include <cstddef>
#include <cstdint>

#include "dovek-core/session/budget/budget_check.h"
#include "dovek-core/session/session_testing.h"

namespace dovek_core::session::budget_check::test_support {

inline constexpr uint64_t kReserve = 1'000;

class BudgetCheckTest : public session::test_support::SessionTest {
 protected:
  BudgetCheckTest();
  ~BudgetCheckTest() override;

  // A two-message conversation and the estimate of its request.
  ChatSession conversation(size_t messages = 2);

  // Compacts into one short message, counting its calls.
  Compact summarizing(CompactionResult result = CompactionResult::Compacted, bool shrink = true);

  uint64_t estimate = 0;
  int compactions = 0;
};

}  // namespace dovek_core::session::budget_check::test_support
