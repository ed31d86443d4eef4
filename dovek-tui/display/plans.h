#pragma once

// Plans as a front end shows them: a live PlanUpdate from the server and the recorded arguments of
// update_plan and propose_plan become one shape, read with the daemon's display limits so that a
// replayed plan reads as it did live.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dovek-protocol/v1/dovek.pb.h"
#include "formats/codec_fwd.h"

namespace dovek_formats::json {
class Value;
}

namespace dovek_tui::display::plans {

inline constexpr size_t kMaxRecordedSteps = 20;
inline constexpr size_t kMaxExplanationChars = 240;
inline constexpr size_t kMaxStepChars = 160;
inline constexpr size_t kMaxProposalChars = 65536;

struct PlanProgress {
  size_t completed = 0;
  size_t active = 0;
  size_t total = 0;
  // "Plan empty", or "Plan 2/5 complete" with ", 1 active" when a step is in progress.
  std::string details() const;
};

// The recorded arguments, read strictly: unknown keys refused.
enum class RecordedStatus : uint8_t { Pending, InProgress, Completed };
struct RecordedItem {
  std::string step;
  RecordedStatus status = RecordedStatus::Pending;
};
struct RecordedUpdate {
  std::optional<std::string> explanation;
  std::vector<RecordedItem> plan;
};
struct RecordedProposal {
  std::string plan;
};

// A copy, or none when a step's status is not 1 to 3.
std::optional<dovek_protocol::v1::PlanUpdate> update_from_wire(const dovek_protocol::v1::PlanUpdate& update);
// A recorded update_plan call's arguments, cleaned to one line per text; none when they break a rule.
std::optional<dovek_protocol::v1::PlanUpdate> update_from_arguments(const dovek_formats::json::Value& arguments);
// A recorded propose_plan call's plan text, exactly as recorded; none when blank or too long.
std::optional<std::string> proposal_from_arguments(const dovek_formats::json::Value& arguments);

}  // namespace dovek_tui::display::plans

DOVEK_DECLARE_CODEC(dovek_tui::display::plans::RecordedItem);
DOVEK_DECLARE_CODEC(dovek_tui::display::plans::RecordedUpdate);
DOVEK_DECLARE_CODEC(dovek_tui::display::plans::RecordedProposal);
