/*
 * Builds the tool definitions through which a model reads and changes the goal of a thread, and
 * the sentences for goal errors. The definitions share one `schema` helper and can be merged with
 * a caller's tools into a list sorted by name. No goal is kept or checked here: the functions work
 * from their arguments and fixed text alone.
 */
#include "dovek-core/goal.h"

#include <algorithm>

namespace dovek_core::goal {

using dovek_formats::json::Array;
using dovek_formats::json::Object;
using dovek_formats::json::Value;
using mirel_core::completion::request::ToolDefinition;

namespace {

// Inherits the call operator of each lambda, so that std::visit picks one by the type held.
// `GoalError::to_string` passes no catch-all lambda, so a new error type without a sentence does
// not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Closes the object: arguments with a key outside `properties` do not match the schema.
Value schema(Object properties, Array required) {
  return Value(Object{{"additionalProperties", false},
                      {"properties", Value(std::move(properties))},
                      {"required", Value(std::move(required))},
                      {"type", "object"}});
}

}  // namespace

std::string GoalError::to_string() const {
  return std::visit(
      Overloaded{
          [](const EmptyObjective&) { return std::string("goal objective must be non-empty"); },
          [](const ObjectiveTooLong& e) {
            // Both numbers come from the error itself: a count of 4001 with a max of 4000 reads
            // "goal objective is too long (4001 chars; max 4000)".
            return "goal objective is too long (" + std::to_string(e.count) + " chars; max " + std::to_string(e.max) +
                   ")";
          },
          [](const InvalidTokenBudget&) { return std::string("goal token budget must be positive"); },
          [](const UnfinishedGoal&) {
            return std::string(
                "cannot create a new goal because this thread has an unfinished goal; complete or clear it first");
          },
          [](const NoGoal&) { return std::string("no goal is set"); },
          [](const UnknownStatus& e) { return "unknown goal status `" + e.status + "`"; },
          [](const MissingArgument& e) { return "goal tool argument `" + e.name + "` is required"; },
          [](const WrongArgumentType& e) { return "goal tool argument `" + e.name + "` has the wrong type"; },
      },
      value);
}

// Keep in step with `goal_tool_definitions`: a tool added there is not recognized until its name
// is added here. Names match exactly, by case.
bool goal_tool_name(std::string_view name) {
  return name == "get_goal" || name == "create_goal" || name == "update_goal";
}

std::vector<ToolDefinition> goal_tool_definitions() {
  std::vector<ToolDefinition> out;
  // `token_budget` is required yet may be null, so a call without a budget has to say so:
  // {"objective":"x","token_budget":null}.
  out.push_back(ToolDefinition{
      "create_goal",
      "Create a goal only when explicitly requested by the user or system/developer instructions. Fails if an "
      "unfinished goal exists; use update_goal only for status.",
      schema(Object{{"objective", Value(Object{{"description", "Required. The concrete objective to start pursuing."},
                                               {"type", "string"}})},
                    {"token_budget", Value(Object{{"description",
                                                   "Positive token budget for the new goal. Use null unless explicitly "
                                                   "requested."},
                                                  {"type", Value(Array{"integer", "null"})}})}},
             Array{"objective", "token_budget"})});
  out.push_back(ToolDefinition{"get_goal",
                               "Get the current goal for this thread, including status, budgets, token and "
                               "elapsed-time usage, and remaining token budget.",
                               schema(Object{}, Array{})});
  out.push_back(ToolDefinition{
      "update_goal",
      "Update the existing goal. Use only to mark the goal complete or genuinely blocked; pause, resume, budget, and "
      "usage states are controlled by the user or system.",
      schema(Object{{"status", Value(Object{{"description",
                                             "Set to complete only when achieved; set to blocked only "
                                             "at a real impasse."},
                                            {"enum", Value(Array{"complete", "blocked"})},
                                            {"type", "string"}})}},
             Array{"status"})});
  return out;
}

std::vector<ToolDefinition> with_goal_tool_definitions(const std::vector<ToolDefinition>& definitions) {
  std::vector<ToolDefinition> out = goal_tool_definitions();
  out.insert(out.end(), definitions.begin(), definitions.end());
  // The goal tools stand first in `out`, and a stable sort keeps that order among equal names: if
  // the caller also passes a "get_goal", both stay, with the one built here ahead.
  std::stable_sort(out.begin(), out.end(),
                   [](const ToolDefinition& a, const ToolDefinition& b) { return a.name < b.name; });
  return out;
}

}  // namespace dovek_core::goal
