#pragma once

// The interface's own copy of one turn event from the daemon, and the conversion that decides
// which wire events it ignores and which it folds into plain text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "dovek-protocol/v1/dovek.pb.h"
#include "formats/json_value.h"

namespace dovek_tui::owned_event {

namespace ev {
struct ToolInputProgress {
  std::string call_id, name, preview;
  uint64_t input_bytes = 0;
};
struct AssistantText {
  std::string text;
};
struct NoticeLine {
  std::string text;
};
struct ReasoningText {
  std::string text;
};
struct ReasoningBreak {};
struct ToolCallStart {
  std::string call_id, name;
  dovek_formats::json::Value arguments;
  uint8_t surface = 1;  // 1 native, 2 browser, 3 computer
};
struct ToolCallChunk {
  std::string call_id, name, line;
};
struct ToolCallEnd {
  std::string call_id, name;
  std::optional<dovek_protocol::v1::ShellCommand> shell_command;
  std::shared_ptr<const std::string> content;  // shared with the transcript and the pager
  bool success = false;
  bool truncated = false;
  uint8_t hidden_suffix_lines = 0;
};
struct Usage {
  std::optional<uint64_t> cost_micros;
  uint64_t prompt_tokens = 0, completion_tokens = 0, cache_creation_input_tokens = 0, cache_read_input_tokens = 0;
};
struct EffectiveSpeed {
  uint8_t requested = 0, effective = 0;  // 1 to 3
  bool show_notice = false;
};
struct PlanUpdate {
  dovek_protocol::v1::PlanUpdate plan;
};
struct ProposedPlan {
  std::string plan;
};
struct CompactionStarted {
  uint8_t trigger = 0;  // 1 manual, 2 automatic
};
struct SessionUsage {
  std::optional<uint64_t> estimated_input_tokens, auto_compact_threshold;
};
struct CompactionFinished {
  uint8_t trigger = 0;
};
struct StreamRetry {
  uint32_t retry = 0, max_retries = 0;
};
}  // namespace ev

// The variants in this order: everything after ToolCallEnd leaves the streaming tail alone.
using OwnedTurnEvent =
    std::variant<ev::ToolInputProgress, ev::AssistantText, ev::NoticeLine, ev::ReasoningText, ev::ReasoningBreak,
                 ev::ToolCallStart, ev::ToolCallChunk, ev::ToolCallEnd, ev::Usage, ev::EffectiveSpeed, ev::PlanUpdate,
                 ev::ProposedPlan, ev::CompactionStarted, ev::SessionUsage, ev::CompactionFinished, ev::StreamRetry>;

// The note that ends a tool output the daemon cut short.
inline constexpr std::string_view kTruncatedNote =
    "(\u2026 the rest of this output shows in the transcript, Ctrl+T, once the turn ends)";

// The owned form of a wire event; nothing for an event the interface ignores.
std::optional<OwnedTurnEvent> from_wire(const dovek_protocol::v1::TurnEvent& event);

}  // namespace dovek_tui::owned_event
