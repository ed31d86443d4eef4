#include "execution-contracts/proposed_plan.h"

#include "formats/json_schema.h"
#include "formats/record.h"
#include "text/utf8.h"

namespace dovek_execution_contracts::proposed_plan {

constexpr auto describe(dovek_formats::tag_t<ProposedPlan>) {
  using namespace dovek_formats;
  return record<ProposedPlan>("ProposedPlan",
                              req("plan", &ProposedPlan::plan)
                                  .with({.description = "Complete self-contained implementation plan in Markdown.",
                                         .min_length = 1,
                                         .max_length = kMaxProposedPlanChars}))
      .deny_unknown_fields();
}

dovek_formats::json::Value proposed_plan_schema() { return dovek_formats::json_schema<ProposedPlan>(); }

std::optional<ProposedPlanValidationError> ProposedPlan::validate(const ProposedPlan& p) {
  using E = ProposedPlanValidationError;
  if (dovek_text::trim_white_space(p.plan).empty()) return E{E::Empty{}};
  if (dovek_text::count_char_starts(p.plan) > kMaxProposedPlanChars) return E{E::TooLong{kMaxProposedPlanChars}};
  return std::nullopt;
}

std::string ProposedPlanValidationError::message() const {
  if (std::holds_alternative<Empty>(value)) return "proposed plan is empty";
  return "proposed plan exceeds maximum of " + std::to_string(std::get<TooLong>(value).max) + " characters";
}

std::string ProposedPlanValidationError::debug() const {
  if (std::holds_alternative<Empty>(value)) return "Empty";
  return "TooLong { max: " + std::to_string(std::get<TooLong>(value).max) + " }";
}

}  // namespace dovek_execution_contracts::proposed_plan

DOVEK_DEFINE_RECORD_CODEC(dovek_execution_contracts::proposed_plan::ProposedPlan);
