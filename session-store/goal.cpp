#include "session-store/goal.h"

namespace dovek_session_store::goal {

std::expected<SessionGoal, dovek_formats::UuidError> SessionGoal::create(std::string objective,
                                                                         std::optional<uint64_t> token_budget,
                                                                         int64_t now) {
  auto id = dovek_formats::Uuid::v4();
  if (!id) return std::unexpected(std::move(id.error()));
  SessionGoal g;
  g.goal_id = id->to_string();
  g.objective = std::move(objective);
  g.status = GoalStatus::Active;
  g.token_budget = token_budget;
  g.created_at = now;
  g.updated_at = now;
  return g;
}

}  // namespace dovek_session_store::goal
