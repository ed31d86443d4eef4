/*
 * Wraps each plan validation error in an error type of its own tool. The wrapper holds the error
 * by value, and message() and cause() both take their text from it, so cause() always has a value,
 * equal to the message.
 */
#pragma once

// The errors of update_plan and propose_plan: the validation error, unchanged.

#include <optional>
#include <string>

#include "execution-contracts/plans.h"
#include "execution-contracts/proposed_plan.h"

namespace dovek_tools::update_plan {
struct UpdatePlanToolError {
  dovek_execution_contracts::plans::PlanUpdateValidationError invalid;
  std::string message() const { return invalid.message(); }
  std::optional<std::string> cause() const { return invalid.message(); }
};
}  // namespace dovek_tools::update_plan

namespace dovek_tools::propose_plan {
struct ProposePlanToolError {
  dovek_execution_contracts::proposed_plan::ProposedPlanValidationError invalid;
  std::string message() const { return invalid.message(); }
  std::optional<std::string> cause() const { return invalid.message(); }
};
}  // namespace dovek_tools::propose_plan
