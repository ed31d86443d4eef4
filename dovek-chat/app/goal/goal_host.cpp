/*
 * Copies a goal from the wire message into the interface's own struct, with the numeric status
 * replaced by its name.
 */
#include "dovek-chat/app/goal/goal_host.h"

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_chat::app::goal {

std::optional<GoalView> GoalView::from_wire(const dovek_protocol::v1::Goal& goal) {
  static constexpr const char* kStatus[] = {"active",        "paused",         "blocked",
                                            "usage_limited", "budget_limited", "complete"};
  if (!dovek_protocol::v1::known(goal.status)) return std::nullopt;
  // Codes start at 1 and the table at 0, so 4 picks entry 3, "usage_limited". The known() check
  // has to come first, as it keeps the index within the table.
  return GoalView{.token_budget = goal.token_budget,
                  .objective = goal.objective,
                  .status = kStatus[dovek_protocol::v1::number(goal.status) - 1],
                  .tokens_used = goal.tokens_used,
                  .turns = goal.turns,
                  .time_used_seconds = goal.time_used_seconds};
}

}  // namespace dovek_chat::app::goal
