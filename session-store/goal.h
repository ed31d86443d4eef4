#pragma once

// A session's goal and the five transcript records that keep its history.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "formats/record.h"
#include "formats/uuid.h"
#include "session-store/format/inline_item.h"

namespace dovek_session_store::goal {

enum class GoalStatus : uint8_t { Active, Paused, Blocked, UsageLimited, BudgetLimited, Complete };

inline constexpr auto describe(dovek_formats::tag_t<GoalStatus>) {
  return dovek_formats::enumeration<GoalStatus>(
      "GoalStatus", {"active", "paused", "blocked", "usage_limited", "budget_limited", "complete"});
}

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
  static std::expected<SessionGoal, dovek_formats::UuidError> create(std::string objective,
                                                                     std::optional<uint64_t> token_budget, int64_t now);

  friend bool operator==(const SessionGoal&, const SessionGoal&) = default;
};

inline constexpr auto describe(dovek_formats::tag_t<SessionGoal>) {
  using namespace dovek_formats;
  return record<SessionGoal>(
      "SessionGoal", req("goal_id", &SessionGoal::goal_id), req("objective", &SessionGoal::objective),
      req("status", &SessionGoal::status), opt("token_budget", &SessionGoal::token_budget),
      req("tokens_used", &SessionGoal::tokens_used), req("time_used_seconds", &SessionGoal::time_used_seconds),
      req("turns", &SessionGoal::turns), req("created_at", &SessionGoal::created_at),
      req("updated_at", &SessionGoal::updated_at));
}

struct GoalUsageDelta {
  std::string goal_id;
  uint64_t tokens = 0;
  uint64_t elapsed_seconds = 0;
  bool counted_turn = false;

  friend bool operator==(const GoalUsageDelta&, const GoalUsageDelta&) = default;
};

inline constexpr auto describe(dovek_formats::tag_t<GoalUsageDelta>) {
  using namespace dovek_formats;
  return record<GoalUsageDelta>(
      "GoalUsageDelta", req("goal_id", &GoalUsageDelta::goal_id), req("tokens", &GoalUsageDelta::tokens),
      req("elapsed_seconds", &GoalUsageDelta::elapsed_seconds), req("counted_turn", &GoalUsageDelta::counted_turn));
}

// "goal_set": the whole goal, when it is set and when its objective is edited.
struct GoalSetItem {
  static constexpr std::string_view kVariant = "GoalSet";
  SessionGoal goal;
  friend bool operator==(const GoalSetItem&, const GoalSetItem&) = default;
};
inline constexpr auto describe(dovek_formats::tag_t<GoalSetItem>) {
  return dovek_formats::record<GoalSetItem>("GoalSetItem", dovek_formats::req("goal", &GoalSetItem::goal));
}

// "goal_status": a new status for the goal with that identifier.
struct GoalStatusItem {
  static constexpr std::string_view kVariant = "GoalStatus";
  std::string goal_id;
  GoalStatus status = GoalStatus::Active;
  friend bool operator==(const GoalStatusItem&, const GoalStatusItem&) = default;
};
inline constexpr auto describe(dovek_formats::tag_t<GoalStatusItem>) {
  using namespace dovek_formats;
  return record<GoalStatusItem>("GoalStatusItem", req("goal_id", &GoalStatusItem::goal_id),
                                req("status", &GoalStatusItem::status));
}

// "goal_usage": usage to add to a goal at the end of a goal turn.
struct GoalUsageItem {
  static constexpr std::string_view kVariant = "GoalUsage";
  GoalUsageDelta delta;
  friend bool operator==(const GoalUsageItem&, const GoalUsageItem&) = default;
};
inline constexpr auto describe(dovek_formats::tag_t<GoalUsageItem>) {
  return dovek_formats::record<GoalUsageItem>("GoalUsageItem", dovek_formats::req("delta", &GoalUsageItem::delta));
}

// "goal_clear": the goal with that identifier was cleared.
struct GoalClearItem {
  static constexpr std::string_view kVariant = "GoalClear";
  std::string goal_id;
  friend bool operator==(const GoalClearItem&, const GoalClearItem&) = default;
};
inline constexpr auto describe(dovek_formats::tag_t<GoalClearItem>) {
  return dovek_formats::record<GoalClearItem>("GoalClearItem", dovek_formats::req("goal_id", &GoalClearItem::goal_id));
}

// "goal_turn": the message that opened a turn the goal started, where a user record would stand.
struct GoalTurnItem {
  static constexpr std::string_view kVariant = "GoalTurn";
  std::string text;
  friend bool operator==(const GoalTurnItem&, const GoalTurnItem&) = default;
};
inline constexpr auto describe(dovek_formats::tag_t<GoalTurnItem>) {
  return dovek_formats::record<GoalTurnItem>("GoalTurnItem", dovek_formats::req("text", &GoalTurnItem::text));
}

}  // namespace dovek_session_store::goal

template <>
struct dovek_formats::Codec<dovek_session_store::goal::GoalSetItem>
    : dovek_session_store::format::InlineItemCodec<dovek_session_store::goal::GoalSetItem> {};
template <>
struct dovek_formats::Codec<dovek_session_store::goal::GoalStatusItem>
    : dovek_session_store::format::InlineItemCodec<dovek_session_store::goal::GoalStatusItem> {};
template <>
struct dovek_formats::Codec<dovek_session_store::goal::GoalUsageItem>
    : dovek_session_store::format::InlineItemCodec<dovek_session_store::goal::GoalUsageItem> {};
template <>
struct dovek_formats::Codec<dovek_session_store::goal::GoalClearItem>
    : dovek_session_store::format::InlineItemCodec<dovek_session_store::goal::GoalClearItem> {};
template <>
struct dovek_formats::Codec<dovek_session_store::goal::GoalTurnItem>
    : dovek_session_store::format::InlineItemCodec<dovek_session_store::goal::GoalTurnItem> {};
