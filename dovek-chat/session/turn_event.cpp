/*
 * Sorts the daemon's wire events of a turn for the interface. convert_turn_event passes an event
 * on whole once shown() has found something to display in it, while shell_progress picks out the
 * output and the end of a user shell command, two kinds that shown() refuses through its default
 * case. Neither function keeps state, and no event gets a result from both.
 */
#include "dovek-chat/session/turn_event.h"

#include <memory>

#include "dovek-tui/display/plans.h"

namespace dovek_chat::session {

namespace v1 = dovek_protocol::v1;

namespace {

bool shown(const v1::TurnEvent& e) {
  switch (e.kind.number()) {
    case v1::TurnEvent::kAssistantText:
    case v1::TurnEvent::kReasoningText:
    case v1::TurnEvent::kReasoningDone:
    case v1::TurnEvent::kProposedPlan:
    case v1::TurnEvent::kToolCallStart:
    case v1::TurnEvent::kToolCallChunk:
    case v1::TurnEvent::kToolCallEnd:
    case v1::TurnEvent::kUsage:
    case v1::TurnEvent::kStreamRetry:
    case v1::TurnEvent::kSessionUsage:
    case v1::TurnEvent::kBrowserCredentialFill:
    case v1::TurnEvent::kCanvasReference:
    case v1::TurnEvent::kToolInputProgress:
      return true;
    case v1::TurnEvent::kPlanUpdate:
      // The conversion is run only for its verdict; the interface gets the wire event itself. One
      // step of unknown status hides the whole update.
      return dovek_tui::display::plans::update_from_wire(*e.plan_update()).has_value();
    case v1::TurnEvent::kEffectiveSpeed:
      // Both speeds must be known: 1 asked with 0 served is dropped, 1 with 3 passes.
      return v1::known(e.effective_speed()->requested) && v1::known(e.effective_speed()->effective);
    case v1::TurnEvent::kCompactionStarted:
      return v1::known(e.compaction_started()->trigger);
    case v1::TurnEvent::kCompactionFinished:
      return v1::known(e.compaction_finished()->trigger);
    // A kind added to the protocol stays hidden until it is listed above.
    default:
      return false;
  }
}

}  // namespace

std::optional<app::event::TurnEvent> convert_turn_event(const std::string& turn_id, v1::TurnEvent e, const Readiness&) {
  if (!shown(e)) return std::nullopt;
  return app::event::TurnEvent{turn_id, std::make_shared<const v1::TurnEvent>(std::move(e))};
}

std::optional<app::event::WorkProgress> shell_progress(const std::string& turn_id, const v1::TurnEvent& e) {
  if (const auto* p = e.user_shell_progress()) return app::event::WorkProgress{turn_id, p->line, std::nullopt};
  if (const auto* f = e.user_shell_finished()) {
    // A finish without execution details still gives an event, filled from an empty record, so
    // that the end of the command is not lost.
    const auto x = f->execution.value_or(v1::UserShellExecution{});
    return app::event::WorkProgress{
        turn_id, std::nullopt, app::event::ShellExecution{x.command, x.output, x.status, x.exit_code, x.truncated}};
  }
  return std::nullopt;
}

}  // namespace dovek_chat::session
