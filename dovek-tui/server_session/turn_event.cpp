/*
 * Translates turn events from the wire into the interface's own events, returning none for what it
 * cannot convert or does not handle.
 */
#include "dovek-tui/server_session/turn_event.h"

namespace dovek_tui::server_session {

std::optional<event::TurnEvent> convert_turn_event(const std::string& turn_id, const dovek_protocol::v1::TurnEvent& e,
                                                   const Readiness&) {
  auto owned = owned_event::from_wire(e);
  if (!owned) return std::nullopt;
  // The converted event is moved into a shared constant box, so copies of the TurnEvent share one
  // payload.
  return event::TurnEvent{turn_id, std::make_shared<const event::TurnEventBox>(event::TurnEventBox{std::move(*owned)})};
}

std::optional<event::WorkProgress> shell_progress(const std::string& turn_id, const dovek_protocol::v1::TurnEvent& e) {
  // A progress event fills only the line and a finished one only the execution, so the receiver
  // can tell them apart.
  if (const auto* p = e.user_shell_progress()) return event::WorkProgress{turn_id, p->line, std::nullopt};
  if (const auto* f = e.user_shell_finished()) {
    // A finish without an execution record still counts as finished and is reported with default
    // values.
    const auto x = f->execution.value_or(dovek_protocol::v1::UserShellExecution{});
    return event::WorkProgress{turn_id, std::nullopt,
                               event::ShellExecution{x.command, x.output, x.status, x.exit_code, x.truncated}};
  }
  return std::nullopt;
}

}  // namespace dovek_tui::server_session
