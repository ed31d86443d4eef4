/*
 * Wraps one payload message in a fresh TurnEvent, so that a test can build an event from the
 * payload alone. All overloads share one name, and the static type of the argument picks the field
 * that is set. They keep no state and do not depend on each other.
 */
#pragma once

// Test helpers for the interface's turn events: the daemon's event of one kind, as it arrives.

#include <utility>

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_tui::wire_events_testing {

namespace v1 = dovek_protocol::v1;

// Taking the payload by value lets a caller pass a temporary, or a named message that it wants to
// keep and reuse.
inline v1::TurnEvent wire_event(v1::AssistantText e) {
  v1::TurnEvent out;
  // The setter takes no argument here; the payload is moved in by assigning to what it returns.
  out.set_assistant_text() = std::move(e);
  return out;
}
inline v1::TurnEvent wire_event(v1::ReasoningText e) {
  v1::TurnEvent out;
  out.set_reasoning_text() = std::move(e);
  return out;
}
inline v1::TurnEvent wire_event(v1::PlanUpdate e) {
  v1::TurnEvent out;
  out.set_plan_update() = std::move(e);
  return out;
}
inline v1::TurnEvent wire_event(v1::ProposedPlan e) {
  v1::TurnEvent out;
  out.set_proposed_plan() = std::move(e);
  return out;
}
inline v1::TurnEvent wire_event(v1::ToolCallStart e) {
  v1::TurnEvent out;
  out.set_tool_call_start() = std::move(e);
  return out;
}
inline v1::TurnEvent wire_event(v1::ToolCallChunk e) {
  v1::TurnEvent out;
  out.set_tool_call_chunk() = std::move(e);
  return out;
}
inline v1::TurnEvent wire_event(v1::ToolCallEnd e) {
  v1::TurnEvent out;
  out.set_tool_call_end() = std::move(e);
  return out;
}
inline v1::TurnEvent wire_event(v1::Usage e) {
  v1::TurnEvent out;
  out.set_usage() = std::move(e);
  return out;
}
// A type of its own, apart from Usage, so the two land in different fields though the calls look
// alike.
inline v1::TurnEvent wire_event(v1::SessionUsage e) {
  v1::TurnEvent out;
  out.set_session_usage() = std::move(e);
  return out;
}
inline v1::TurnEvent wire_event(v1::StreamRetry e) {
  v1::TurnEvent out;
  out.set_stream_retry() = std::move(e);
  return out;
}
inline v1::TurnEvent wire_event(v1::ToolInputProgress e) {
  v1::TurnEvent out;
  out.set_tool_input_progress() = std::move(e);
  return out;
}
inline v1::TurnEvent wire_event(v1::BrowserCredentialFill e) {
  v1::TurnEvent out;
  out.set_browser_credential_fill() = std::move(e);
  return out;
}
inline v1::TurnEvent wire_event(v1::CanvasReference e) {
  v1::TurnEvent out;
  out.set_canvas_reference() = std::move(e);
  return out;
}

}  // namespace dovek_tui::wire_events_testing
