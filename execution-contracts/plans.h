/*
 * Holds a task plan as the model sends it, the limits on it and the error for a plan that breaks
 * them. A decoded PlanUpdate may still exceed the limits; only one returned by
 * normalized_for_display is known to keep them.
 */
#pragma once

// The task plan of update_plan and its check for display.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"

namespace dovek_execution_contracts::plans {

inline constexpr size_t kMaxPlanItems = 20;
// The text limits count characters, not bytes, and apply after blanks are collapsed and trimmed.
inline constexpr size_t kMaxExplanationChars = 240;
inline constexpr size_t kMaxStepChars = 160;

enum class PlanStepStatus : uint8_t { Pending, InProgress, Completed };
inline constexpr auto describe(dovek_formats::tag_t<PlanStepStatus>) {
  // The names pair with the enumerators by position, so both lists must keep the same order.
  return dovek_formats::enumeration<PlanStepStatus>("PlanStepStatus", {"pending", "in_progress", "completed"});
}

struct PlanItem {
  std::string step;
  PlanStepStatus status = PlanStepStatus::Pending;
  friend bool operator==(const PlanItem&, const PlanItem&) = default;
};

// Declared early because PlanUpdate names it in a return type before its definition.
struct PlanUpdateValidationError;

struct PlanUpdate {
  std::optional<std::string> explanation;
  std::vector<PlanItem> plan;

  [[nodiscard]] static std::expected<PlanUpdate, PlanUpdateValidationError> normalized_for_display(PlanUpdate update);

  friend bool operator==(const PlanUpdate&, const PlanUpdate&) = default;
};

struct PlanUpdateValidationError {
  struct TooManyItems {
    size_t actual, max;
  };
  struct ExplanationTooLong {
    size_t max;
  };
  struct EmptyStep {
    size_t index;
  };
  struct StepTooLong {
    size_t index, max;
  };
  // Holds exactly one fault; indexes are zero-based positions in the plan.
  std::variant<TooManyItems, ExplanationTooLong, EmptyStep, StepTooLong> value;

  std::string message() const;
  std::string debug() const;
};

// The JSON schema of PlanUpdate, as update_plan shows it to the model.
dovek_formats::json::Value plan_update_schema();

}  // namespace dovek_execution_contracts::plans

DOVEK_DECLARE_CODEC(dovek_execution_contracts::plans::PlanItem);
DOVEK_DECLARE_CODEC(dovek_execution_contracts::plans::PlanUpdate);
