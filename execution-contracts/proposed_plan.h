#pragma once

// The plan that propose_plan submits for review.

#include <optional>
#include <string>
#include <variant>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"

namespace dovek_execution_contracts::proposed_plan {

inline constexpr size_t kMaxProposedPlanChars = 65'536;

struct ProposedPlanValidationError {
  struct Empty {};
  struct TooLong {
    size_t max;
  };
  std::variant<Empty, TooLong> value;

  std::string message() const;
  std::string debug() const;
};

struct ProposedPlan {
  std::string plan;

  // Not blank, and at most 65,536 characters counted with its surrounding white space.
  [[nodiscard]] static std::optional<ProposedPlanValidationError> validate(const ProposedPlan& p);

  friend bool operator==(const ProposedPlan&, const ProposedPlan&) = default;
};

// The JSON schema of ProposedPlan, as propose_plan shows it to the model.
dovek_formats::json::Value proposed_plan_schema();

}  // namespace dovek_execution_contracts::proposed_plan

DOVEK_DECLARE_CODEC(dovek_execution_contracts::proposed_plan::ProposedPlan);
