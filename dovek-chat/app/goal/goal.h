#pragma once

// `/goal`: its argument, and the lines that show a goal the server reported.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-chat/app/goal/goal_host.h"
#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_chat::app::goal {

struct GoalArg {
  enum class Kind : uint8_t { Set = 0, SetWithBudget = 1, Show = 2, Pause = 4, Resume = 5, Clear = 6, Edit = 7 };
  Kind kind = Kind::Show;
  std::string objective;      // Set, SetWithBudget, Edit
  uint64_t token_budget = 0;  // SetWithBudget
  friend bool operator==(const GoalArg&, const GoalArg&) = default;
};

inline constexpr std::string_view kGoalUsage = "usage: /goal --tokens <positive integer> <objective>";

// The parsed argument, or the usage line of a malformed `--tokens` form.
[[nodiscard]] std::expected<GoalArg, std::string> parse_goal_arg(std::string_view text);

// "(no goal set)", or the goal's five lines.
std::vector<dovek_tui::custom_terminal::buffer::Line> summary_lines(const std::optional<GoalView>& goal);
// "goal" in bold, then " set: {objective}".
dovek_tui::custom_terminal::buffer::Line goal_set_line(const GoalView& goal);
// "goal: {status}".
dovek_tui::custom_terminal::buffer::Line goal_status_line(const GoalView& goal);

}  // namespace dovek_chat::app::goal
