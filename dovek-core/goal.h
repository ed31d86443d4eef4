#pragma once

// The thread goal's tools as the model sees them, and the error of every goal operation.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirel-core/completion/request.h"

namespace dovek_core::goal {

inline constexpr size_t kMaxObjectiveChars = 4000;

class GoalError {
 public:
  struct EmptyObjective {};
  struct ObjectiveTooLong {
    size_t count, max;
  };
  struct InvalidTokenBudget {};
  struct UnfinishedGoal {};
  struct NoGoal {};
  struct UnknownStatus {
    std::string status;
  };
  struct MissingArgument {
    std::string name;
  };
  struct WrongArgumentType {
    std::string name;
  };
  using Variant = std::variant<EmptyObjective, ObjectiveTooLong, InvalidTokenBudget, UnfinishedGoal, NoGoal,
                               UnknownStatus, MissingArgument, WrongArgumentType>;
  Variant value;

  // The exact sentence the model or the server reads.
  std::string to_string() const;
};

// get_goal, create_goal or update_goal.
bool goal_tool_name(std::string_view name);

// The three definitions, in name order.
std::vector<mirel_core::completion::request::ToolDefinition> goal_tool_definitions();

// The goal tools and copies of `definitions`, stably sorted by name.
std::vector<mirel_core::completion::request::ToolDefinition> with_goal_tool_definitions(
    const std::vector<mirel_core::completion::request::ToolDefinition>& definitions);

}  // namespace dovek_core::goal
