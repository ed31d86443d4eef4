/*
 * Ties the goal types to their JSON keys and creates new goals. Each `describe` pairs keys with
 * members, and the codec macros at the end turn those descriptions into reading and writing.
 * `SessionGoal` and `GoalUsageDelta` are plain records that the set and usage items nest.
 */
#include "session-store/goal.h"
#include "formats/record.h"
#include "session-store/format/inline_item.h"

namespace dovek_session_store::goal {

// The order here is both the order of the written keys and the order of the array form, so moving
// an entry changes what both mean: `["g","o","blocked",null,1,2,3,4,5]` reads as `tokens_used` 1
// and `updated_at` 5. `token_budget` alone may be missing or null, and an empty one is left out
// when written.
constexpr auto describe(dovek_formats::tag_t<SessionGoal>) {
  using namespace dovek_formats;
  return record<SessionGoal>(
      "SessionGoal", req("goal_id", &SessionGoal::goal_id), req("objective", &SessionGoal::objective),
      req("status", &SessionGoal::status), opt("token_budget", &SessionGoal::token_budget),
      req("tokens_used", &SessionGoal::tokens_used), req("time_used_seconds", &SessionGoal::time_used_seconds),
      req("turns", &SessionGoal::turns), req("created_at", &SessionGoal::created_at),
      req("updated_at", &SessionGoal::updated_at));
}

constexpr auto describe(dovek_formats::tag_t<GoalUsageDelta>) {
  using namespace dovek_formats;
  return record<GoalUsageDelta>(
      "GoalUsageDelta", req("goal_id", &GoalUsageDelta::goal_id), req("tokens", &GoalUsageDelta::tokens),
      req("elapsed_seconds", &GoalUsageDelta::elapsed_seconds), req("counted_turn", &GoalUsageDelta::counted_turn));
}

constexpr auto describe(dovek_formats::tag_t<GoalSetItem>) {
  return dovek_formats::record<GoalSetItem>("GoalSetItem", dovek_formats::req("goal", &GoalSetItem::goal));
}

constexpr auto describe(dovek_formats::tag_t<GoalStatusItem>) {
  using namespace dovek_formats;
  return record<GoalStatusItem>("GoalStatusItem", req("goal_id", &GoalStatusItem::goal_id),
                                req("status", &GoalStatusItem::status));
}

constexpr auto describe(dovek_formats::tag_t<GoalUsageItem>) {
  return dovek_formats::record<GoalUsageItem>("GoalUsageItem", dovek_formats::req("delta", &GoalUsageItem::delta));
}

constexpr auto describe(dovek_formats::tag_t<GoalClearItem>) {
  return dovek_formats::record<GoalClearItem>("GoalClearItem", dovek_formats::req("goal_id", &GoalClearItem::goal_id));
}

constexpr auto describe(dovek_formats::tag_t<GoalTurnItem>) {
  return dovek_formats::record<GoalTurnItem>("GoalTurnItem", dovek_formats::req("text", &GoalTurnItem::text));
}

}  // namespace dovek_session_store::goal

namespace dovek_session_store::goal {

std::string_view goal_status_name(GoalStatus status) { return dovek_formats::enum_name(status); }

std::expected<SessionGoal, dovek_formats::UuidError> SessionGoal::create(std::string objective,
                                                                         std::optional<uint64_t> token_budget,
                                                                         int64_t now) {
  auto id = dovek_formats::Uuid::v4();
  // Returning here means that no goal ever exists without an identifier.
  if (!id) return std::unexpected(std::move(id.error()));
  SessionGoal g;
  g.goal_id = id->to_string();
  g.objective = std::move(objective);
  g.status = GoalStatus::Active;
  g.token_budget = token_budget;
  // Both times start equal. The usage counters are not set here and rely on the zero defaults of
  // their members.
  g.created_at = now;
  g.updated_at = now;
  return g;
}

}  // namespace dovek_session_store::goal

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::goal::SessionGoal);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::goal::GoalUsageDelta);
// The transcript items use the inline codec, which refuses a top-level array and names the item in
// errors by its variant, as in `SessionItem::GoalSet`.
DOVEK_DEFINE_INLINE_ITEM_CODEC(dovek_session_store::goal::GoalSetItem);
DOVEK_DEFINE_INLINE_ITEM_CODEC(dovek_session_store::goal::GoalStatusItem);
DOVEK_DEFINE_INLINE_ITEM_CODEC(dovek_session_store::goal::GoalUsageItem);
DOVEK_DEFINE_INLINE_ITEM_CODEC(dovek_session_store::goal::GoalClearItem);
DOVEK_DEFINE_INLINE_ITEM_CODEC(dovek_session_store::goal::GoalTurnItem);
