/*
 * Turns live plan updates and recorded tool arguments into the same protocol type, or into none
 * when they break a rule. Recorded JSON is first decoded into the Recorded structs through the
 * describe functions, which refuse unknown keys, and is then cleaned with single_line and checked
 * against the limits. A live update has just its statuses checked and is otherwise copied as it
 * came. One bad step refuses the whole plan on either path.
 */
#include "dovek-tui/display/plans.h"

#include "dovek-tui/display/single_line.h"
#include "formats/record.h"
#include "text/utf8.h"

namespace dovek_tui::display::plans {

// The names follow the order of the enumerators, because update_from_arguments turns the value
// into a wire status by adding 1.
constexpr auto describe(dovek_formats::tag_t<RecordedStatus>) {
  return dovek_formats::enumeration<RecordedStatus>("RecordedStatus", {"pending", "in_progress", "completed"});
}
constexpr auto describe(dovek_formats::tag_t<RecordedItem>) {
  using namespace dovek_formats;
  return record<RecordedItem>("RecordedItem", req("step", &RecordedItem::step), req("status", &RecordedItem::status))
      .deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<RecordedUpdate>) {
  using namespace dovek_formats;
  return record<RecordedUpdate>("RecordedUpdate", opt("explanation", &RecordedUpdate::explanation),
                                req("plan", &RecordedUpdate::plan))
      .deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<RecordedProposal>) {
  using namespace dovek_formats;
  return record<RecordedProposal>("RecordedProposal", req("plan", &RecordedProposal::plan)).deny_unknown_fields();
}

}  // namespace dovek_tui::display::plans

DOVEK_DEFINE_RECORD_CODEC(dovek_tui::display::plans::RecordedItem);
DOVEK_DEFINE_RECORD_CODEC(dovek_tui::display::plans::RecordedUpdate);
DOVEK_DEFINE_RECORD_CODEC(dovek_tui::display::plans::RecordedProposal);

namespace dovek_tui::display::plans {

namespace v1 = dovek_protocol::v1;

std::string PlanProgress::details() const {
  // Tested before the counts, so 3 completed of 0 still reads "Plan empty".
  if (total == 0) return "Plan empty";
  std::string s = "Plan " + std::to_string(completed) + "/" + std::to_string(total) + " complete";
  if (active != 0) s += ", " + std::to_string(active) + " active";
  return s;
}

std::optional<v1::PlanUpdate> update_from_wire(const v1::PlanUpdate& update) {
  for (const auto& item : update.plan) {
    // The wire enum can carry a number without a name, so the range is checked on the integer; 0,
    // Unspecified, is refused too.
    const auto status = static_cast<int32_t>(item.status);
    if (status < 1 || status > 3) return std::nullopt;
  }
  return update;
}

std::optional<v1::PlanUpdate> update_from_arguments(const dovek_formats::json::Value& arguments) {
  auto read = dovek_formats::from_value<RecordedUpdate>(arguments);
  if (!read) return std::nullopt;
  if (read->plan.size() > kMaxRecordedSteps) return std::nullopt;
  v1::PlanUpdate out;
  if (read->explanation) {
    auto cleaned = single_line(*read->explanation, kMaxExplanationChars);
    if (!cleaned) return std::nullopt;
    // A blank explanation cleans to an empty string and is left unset, whereas a blank step below
    // refuses the plan.
    if (!cleaned->empty()) out.explanation = std::move(*cleaned);
  }
  for (const auto& item : read->plan) {
    auto step = single_line(item.step, kMaxStepChars);
    if (!step || step->empty()) return std::nullopt;
    v1::PlanItem& added = out.plan.emplace_back();
    added.step = std::move(*step);
    // Recorded statuses count from 0 and wire statuses from 1: "completed" is 2 here and becomes
    // 3.
    added.status = static_cast<decltype(added.status)>(static_cast<int32_t>(item.status) + 1);
  }
  return out;
}

std::optional<std::string> proposal_from_arguments(const dovek_formats::json::Value& arguments) {
  auto read = dovek_formats::from_value<RecordedProposal>(arguments);
  if (!read) return std::nullopt;
  // The trimmed text serves the blank test alone; the returned plan keeps its outer white space.
  if (dovek_text::trim_white_space(read->plan).empty()) return std::nullopt;
  if (dovek_text::char_count(read->plan) > kMaxProposalChars) return std::nullopt;
  return std::move(read->plan);
}

}  // namespace dovek_tui::display::plans
