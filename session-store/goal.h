#pragma once

// A session's goal and the five transcript records that keep its history.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"
#include "formats/uuid.h"

namespace dovek_session_store::goal {

enum class GoalStatus : uint8_t { Active, Paused, Blocked, UsageLimited, BudgetLimited, Complete };

inline constexpr auto describe(dovek_formats::tag_t<GoalStatus>) {
  return dovek_formats::enumeration<GoalStatus>(
      "GoalStatus", {"active", "paused", "blocked", "usage_limited", "budget_limited", "complete"});
}

// "active", "paused", "blocked", "usage_limited", "budget_limited" or "complete".
std::string_view goal_status_name(GoalStatus status);

struct SessionGoal {
  std::string goal_id;
  std::string objective;
  GoalStatus status = GoalStatus::Active;
  std::optional<uint64_t> token_budget;
  uint64_t tokens_used = 0;
  uint64_t time_used_seconds = 0;
  uint64_t turns = 0;
  int64_t created_at = 0;  // whole seconds since the Unix epoch
  int64_t updated_at = 0;

  // A new active goal with a random identifier and zero usage, created and updated at `now`.
  // A random source that cannot give the identifier's bytes is an error, never an abort.
  [[nodiscard]] static std::expected<SessionGoal, dovek_formats::UuidError> create(std::string objective,
                                                                                   std::optional<uint64_t> token_budget,
                                                                                   int64_t now);

  friend bool operator==(const SessionGoal&, const SessionGoal&) = default;
};

struct GoalUsageDelta {
  std::string goal_id;
  uint64_t tokens = 0;
  uint64_t elapsed_seconds = 0;
  bool counted_turn = false;

  friend bool operator==(const GoalUsageDelta&, const GoalUsageDelta&) = default;
};

// "goal_set": the whole goal, when it is set and when its objective is edited.
struct GoalSetItem {
  static constexpr std::string_view kVariant = "GoalSet";
  SessionGoal goal;
  friend bool operator==(const GoalSetItem&, const GoalSetItem&) = default;
};

// "goal_status": a new status for the goal with that identifier.
struct GoalStatusItem {
  static constexpr std::string_view kVariant = "GoalStatus";
  std::string goal_id;
  GoalStatus status = GoalStatus::Active;
  friend bool operator==(const GoalStatusItem&, const GoalStatusItem&) = default;
};

// "goal_usage": usage to add to a goal at the end of a goal turn.
struct GoalUsageItem {
  static constexpr std::string_view kVariant = "GoalUsage";
  GoalUsageDelta delta;
  friend bool operator==(const GoalUsageItem&, const GoalUsageItem&) = default;
};

// "goal_clear": the goal with that identifier was cleared.
struct GoalClearItem {
  static constexpr std::string_view kVariant = "GoalClear";
  std::string goal_id;
  friend bool operator==(const GoalClearItem&, const GoalClearItem&) = default;
};

// "goal_turn": the message that opened a turn the goal started, where a user record would stand.
struct GoalTurnItem {
  static constexpr std::string_view kVariant = "GoalTurn";
  std::string text;
  friend bool operator==(const GoalTurnItem&, const GoalTurnItem&) = default;
};

}  // namespace dovek_session_store::goal

DOVEK_DECLARE_CODEC(dovek_session_store::goal::GoalSetItem);
DOVEK_DECLARE_CODEC(dovek_session_store::goal::GoalStatusItem);
DOVEK_DECLARE_CODEC(dovek_session_store::goal::GoalUsageItem);
DOVEK_DECLARE_CODEC(dovek_session_store::goal::GoalClearItem);
DOVEK_DECLARE_CODEC(dovek_session_store::goal::GoalTurnItem);

DOVEK_DECLARE_CODEC(dovek_session_store::goal::SessionGoal);
DOVEK_DECLARE_CODEC(dovek_session_store::goal::GoalUsageDelta);
