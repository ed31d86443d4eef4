#pragma once

// What a running turn tells its host: every event in the order it happened, through one sink.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/model_options.h"
#include "dovek-core/session/stream/input_progress.h"
#include "dovek-core/session/tools/tool_loop.h"
#include "execution-contracts/plans.h"
#include "execution-contracts/proposed_plan.h"
#include "session-store/compaction.h"
#include "session-store/format/usage.h"
#include "session-store/records/canvas.h"
#include "session-store/records/format/images.h"

namespace dovek_core::session::turn_events {

using dovek_session_store::format::SessionUsage;

struct AssistantText {
  std::string text;
};
struct ReasoningText {
  std::string text;
};
struct ReasoningMeta {};
using ToolInputProgress = input_progress::ToolInputProgress;
struct Usage {
  SessionUsage snapshot;
  std::optional<uint64_t> cost_micros;
  uint64_t input_tokens = 0;
  uint64_t completion_tokens = 0;
  std::optional<uint64_t> cache_creation_input_tokens;
  std::optional<uint64_t> cache_read_input_tokens;
};
struct UsageSnapshot {
  SessionUsage snapshot;
};
struct EffectiveSpeed {
  dovek_config::model_options::Speed requested = dovek_config::model_options::Speed::Standard;
  dovek_config::model_options::Speed effective = dovek_config::model_options::Speed::Standard;
  bool show_notice = false;
};
struct StreamRetry {
  uint32_t retry = 0;
  uint32_t max_retries = 0;
};
struct ReplyImages {
  std::vector<dovek_session_store::format::LinkedImage> images;
};
// The images a committed tool result saved.
struct ToolImages {
  std::string call_id;
  std::vector<dovek_session_store::format::PersistedImage> images;
};
struct Canvas {
  dovek_session_store::canvas::CanvasReference canvas;
};
using ToolCallStart = tool_loop::ToolCallStarted;
using ToolCallChunk = tool_loop::ToolCallChunk;
using ToolCallEnd = tool_loop::ToolCallEnded;
struct PlanUpdate {
  std::string call_id;
  dovek_execution_contracts::plans::PlanUpdate update;
};
struct ProposedPlan {
  std::string call_id;
  dovek_execution_contracts::proposed_plan::ProposedPlan plan;
};
struct CompactionStarted {
  dovek_session_store::compaction::CompactionTrigger trigger{};
};
struct CompactionFinished {
  SessionUsage snapshot;
  dovek_session_store::compaction::CompactionTrigger trigger{};
};

using TurnEventVariant =
    std::variant<AssistantText, ReasoningText, ReasoningMeta, ToolInputProgress, Usage, UsageSnapshot, EffectiveSpeed,
                 StreamRetry, ReplyImages, ToolImages, Canvas, ToolCallStart, ToolCallChunk, ToolCallEnd, PlanUpdate,
                 ProposedPlan, CompactionStarted, CompactionFinished>;

// One event: the variant, whose copies, moves and destruction (a visit over every alternative)
// are compiled once in turn_events.cpp instead of in every source that emits or keeps events.
// std::get_if, std::holds_alternative and std::visit take it as the variant it is.
struct TurnEvent : TurnEventVariant {
  using TurnEventVariant::TurnEventVariant;
  TurnEvent();
  TurnEvent(const TurnEvent&);
  TurnEvent(TurnEvent&&) noexcept;
  TurnEvent& operator=(const TurnEvent&);
  TurnEvent& operator=(TurnEvent&&) noexcept;
  ~TurnEvent();
};

// The tool events that travel from a call's task to the turn.
// Out of line like TurnEvent: the batch's channel moves them through many templates.
using OwnedTurnEventVariant = std::variant<ToolCallStart, ToolCallChunk, ToolCallEnd, PlanUpdate, ProposedPlan>;
struct OwnedTurnEvent : OwnedTurnEventVariant {
  using OwnedTurnEventVariant::OwnedTurnEventVariant;
  OwnedTurnEvent();
  OwnedTurnEvent(const OwnedTurnEvent&);
  OwnedTurnEvent(OwnedTurnEvent&&) noexcept;
  OwnedTurnEvent& operator=(const OwnedTurnEvent&);
  OwnedTurnEvent& operator=(OwnedTurnEvent&&) noexcept;
  ~OwnedTurnEvent();
};

TurnEvent to_turn_event(OwnedTurnEvent event);

class TurnSink {
 public:
  virtual ~TurnSink() = default;
  // Called from the turn's loops in the order events happen; never fails.
  virtual void emit(TurnEvent event) = 0;
  // True for hosts that show tool activity while it happens: tool events then arrive as the
  // calls produce them, interleaved across calls; otherwise call by call, in call order.
  virtual bool live_tool_events() const { return false; }
};

}  // namespace dovek_core::session::turn_events
