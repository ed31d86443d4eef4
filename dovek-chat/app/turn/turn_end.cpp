/*
 * Closes a turn on screen by applying the App events still waiting, committing the rest of the
 * tail and writing the closing notice. State changes go out as interface events, while text goes
 * through the transcript writer. The steps depend on their order: queued events may still add
 * lines, so the tail is finished after them and the closing line comes last. A server failure is
 * written to the transcript, whereas another failure is returned to the caller.
 */
#include "dovek-chat/app/turn/turn_end.h"

#include <chrono>
#include <utility>
#include <variant>

#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/interface_loop.h"
#include "dovek-chat/app/turn/host.h"
#include "dovek-chat/app/ui/events.h"
#include "dovek-chat/app/ui/interface_state.h"
#include "log/log.h"
#include "text/utf8.h"

namespace dovek_chat::app::turn {

namespace buf = dovek_tui::custom_terminal::buffer;
using dovek_tui::commit::BlockKind;

std::expected<void, std::string> TurnEnding::finalize(Terminal& terminal, const TurnEnd& end) const {
  auto& out = turn_.out();
  auto& loop = turn_.loop();
  const auto& live_turn = turn_.around().state().live;
  auto& around = turn_.around();
  const auto& state = around.state();
  const auto& status = state.status;
  const auto& overlays = state.overlays;
  namespace ev = ui::ev;
  auto io = [](const IoError& e) { return std::unexpected(e.message()); };
  // When the view is being left, just the stop is reported: nothing is drained, committed or
  // returned as an error.
  if (state.switching.leaving()) {
    (void)around.send(ev::TurnStopped{});
    return {};
  }
  // Read before TurnStopped is sent, because the closing line needs the time the turn ran.
  const auto elapsed = live_turn.working_indicator().elapsed().value_or(working_indicator::Duration::zero());
  (void)around.send(ev::TurnStopped{.finished = true});
  (void)around.send(ev::GitRefreshed{});
  // What is still queued is mostly the stream's last lines: as in the turn, the model events'
  // commits go on screen in one insertion.
  while (auto queued = loop.app_events().try_recv()) {
    if (std::holds_alternative<event::TurnEvent>(*queued)) (void)around.send(ev::CommitsHeld{});
    else if (auto r = out.release_commits(terminal); !r) return io(r.error());
    if (auto r = loop.handle_turn_app_event(std::move(*queued), terminal); !r) return io(r.error());
  }
  // The loop may end on a model event whose commits are still held, so they are released before
  // the tail's lines follow them.
  if (auto r = out.release_commits(terminal); !r) return io(r.error());
  status.update_status_project(state.input_area.history_path().parent_path());
  if (auto r = out.commit_tail_units(around.send(ev::TailFinished{}).units, terminal); !r) return io(r.error());
  (void)around.send(ev::VoiceAnswered{!end.cancelled && !end.server_error && !end.other_error});
  (void)around.send(ev::ReasoningReset{});
  // The tail is empty now: a whole result kept for a call of it has no cell to go to.
  (void)around.send(ev::EarlyWholeResultsCleared{});

  auto close_prompts = [&] { (void)around.send(ev::PromptsDeclined{}); };
  if (end.cancelled) {
    if (auto r = out.commit(BlockKind::Notice, {Line::raw("• cancelled")}, terminal); !r) return io(r.error());
    close_prompts();
  } else {
    // Open prompts are declined before the plan check below, which requires that no approval or
    // question is open.
    close_prompts();
    if (!end.server_error && !end.other_error) {
      // Part seconds are dropped: 59.9 s is reported as 59.
      const auto secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
      Line rule({buf::Span{"─ Worked for " + working_indicator::fmt_elapsed_compact(secs) + " ─",
                           buf::Style{.add = buf::modifier::kDim}}});
      if (auto r = out.commit(BlockKind::Notice, {std::move(rule)}, terminal); !r) return io(r.error());
      // The plan question is offered only when nothing else claims the user's next step: no
      // dialog, no earlier plan question and no queued input.
      if ((end.plan_mode || status.plan_mode()) && !live_turn.approval() && !live_turn.request_user_input() &&
          !overlays.dialog() && !overlays.plan_decision() && state.input_area.queue().empty()) {
        auto plan = around.send(ev::ProposedPlanTaken{}).plan;
        if (plan && !dovek_text::trim_white_space(*plan).empty()) {
          (void)around.send(ev::PlanDecisionOffered{std::move(*plan)});
        } else if (plan) {
          dovek_log::warn("dovek_tui::app",
                          "plan-decision install skipped: panel had a committed body but it was empty / "
                          "whitespace-only — engine should not emit `CommittedPlan` for empty");
        }
      }
    }
  }
  (void)around.send(ev::ProposedPlanTaken{});
  // Independent of the cancelled branch, so a cancelled turn with a server error shows both
  // notices. The return here means that other_error is not handed back when both are set.
  if (end.server_error) {
    Line line = Line::raw(*end.server_error);
    line.style.fg = buf::Color{buf::Named::Red};
    if (auto r = out.commit(BlockKind::Notice, {std::move(line)}, terminal); !r) return io(r.error());
    (void)around.send(ev::EditAnchorDropped{.forget_message = true});
    return {};
  }
  (void)around.send(ev::EditAnchorDropped{});
  if (end.other_error) return std::unexpected(*end.other_error);
  return {};
}

}  // namespace dovek_chat::app::turn
