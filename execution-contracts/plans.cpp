/*
 * Describes the plan records once for both their JSON codecs and the schema shown to the model,
 * and checks a decoded update before display. Decoding settles the shape; normalized_for_display
 * then cleans the texts and enforces the limits, returning either the cleaned update or the first
 * fault found.
 */
#include "execution-contracts/plans.h"

#include "execution-contracts/bounded_text.h"
#include "formats/json_schema.h"
#include "formats/record.h"

namespace dovek_execution_contracts::plans {

constexpr auto describe(dovek_formats::tag_t<PlanItem>) {
  using namespace dovek_formats;
  // Field order matters beyond the schema: a record may also arrive as an array, such as
  // ["a","pending"], which is read by position.
  return record<PlanItem>(
             "PlanItem",
             req("step", &PlanItem::step).with({.description = "One concrete task step.", .max_length = kMaxStepChars}),
             req("status", &PlanItem::status).with({.description = "Current status for this step."}))
      .deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<PlanUpdate>) {
  using namespace dovek_formats;
  // The limits given here come from the same constants that normalized_for_display enforces, so
  // the schema and the check agree.
  return record<PlanUpdate>(
             "PlanUpdate",
             opt("explanation", &PlanUpdate::explanation)
                 .with({.description = "Optional short note explaining why the plan changed.",
                        .max_length = kMaxExplanationChars}),
             req("plan", &PlanUpdate::plan)
                 .with({.description = "Complete task checklist in display order, replacing the previous checklist. An "
                                       "empty array clears it.",
                        .max_items = kMaxPlanItems}))
      .deny_unknown_fields();
}

dovek_formats::json::Value plan_update_schema() { return dovek_formats::json_schema<PlanUpdate>(); }

// Works on its own copy and stops at the first fault, in the order item count, explanation, steps.
// An empty plan passes, since it is how the checklist is cleared.
std::expected<PlanUpdate, PlanUpdateValidationError> PlanUpdate::normalized_for_display(PlanUpdate u) {
  using E = PlanUpdateValidationError;
  if (u.plan.size() > kMaxPlanItems) return std::unexpected(E{E::TooManyItems{u.plan.size(), kMaxPlanItems}});
  if (u.explanation) {
    auto e = bounded_text::normalize_bounded_text(*u.explanation, kMaxExplanationChars);
    if (!e) return std::unexpected(E{E::ExplanationTooLong{kMaxExplanationChars}});
    // An explanation of nothing but blanks becomes absent rather than an error, unlike a blank
    // step.
    if (e->empty()) u.explanation.reset();
    else u.explanation = std::move(*e);
  }
  for (size_t i = 0; i < u.plan.size(); ++i) {
    auto s = bounded_text::normalize_bounded_text(u.plan[i].step, kMaxStepChars);
    // The index is zero-based, so a fault in the first step is reported as step 0.
    if (!s) return std::unexpected(E{E::StepTooLong{i, kMaxStepChars}});
    if (s->empty()) return std::unexpected(E{E::EmptyStep{i}});
    u.plan[i].step = std::move(*s);
  }
  return u;
}

// The last else stands for StepTooLong; a new alternative in the variant needs its own branch
// before it, here and in debug().
std::string PlanUpdateValidationError::message() const {
  using std::to_string;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TooManyItems>)
          return "plan has " + to_string(v.actual) + " items; maximum is " + to_string(v.max);
        else if constexpr (std::is_same_v<T, ExplanationTooLong>)
          return "plan explanation exceeds maximum of " + to_string(v.max) + " characters";
        else if constexpr (std::is_same_v<T, EmptyStep>)
          return "plan step " + to_string(v.index) + " is empty after trimming control characters";
        else return "plan step " + to_string(v.index) + " exceeds maximum of " + to_string(v.max) + " characters";
      },
      value);
}

// Gives the same fault as structured text, for example EmptyStep { index: 2 } where message()
// writes a sentence.
std::string PlanUpdateValidationError::debug() const {
  using std::to_string;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TooManyItems>)
          return "TooManyItems { actual: " + to_string(v.actual) + ", max: " + to_string(v.max) + " }";
        else if constexpr (std::is_same_v<T, ExplanationTooLong>)
          return "ExplanationTooLong { max: " + to_string(v.max) + " }";
        else if constexpr (std::is_same_v<T, EmptyStep>) return "EmptyStep { index: " + to_string(v.index) + " }";
        else return "StepTooLong { index: " + to_string(v.index) + ", max: " + to_string(v.max) + " }";
      },
      value);
}

}  // namespace dovek_execution_contracts::plans

DOVEK_DEFINE_RECORD_CODEC(dovek_execution_contracts::plans::PlanItem);
DOVEK_DEFINE_RECORD_CODEC(dovek_execution_contracts::plans::PlanUpdate);
