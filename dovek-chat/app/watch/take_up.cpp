/*
 * Follows a watched turn in the interface: shows what caused it, replays the events queued so far,
 * then runs the turn loop on it until it ends, fails or is left. Leaving sends Suspended with the
 * state needed to resume; every other way out sends Stopped. Plan mode turned on here is taken
 * back on each exit after that point.
 */
#include "dovek-chat/app/watch/take_up.h"

#include "async/task.h"
#include "dovek-chat/app/drawing/conversation_view.h"
#include "dovek-chat/app/drawing/screen.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/interface_loop.h"
#include "dovek-chat/app/live_turn/live_turn.h"
#include "dovek-chat/app/side/conversation_switch.h"
#include "dovek-chat/app/status_line/session_status.h"
#include "dovek-chat/app/turn/turn_host.h"
#include "dovek-chat/app/watch/watch_host.h"
#include "dovek-chat/app/watched/watch.h"

namespace dovek_chat::app::watch {

// A cause of any other kind gives an empty prompt.
std::string first_text(const event::TurnCause& cause) {
  namespace c = dovek_chat::app::event::cause;
  if (const auto* m = std::get_if<c::UserMessage>(&cause)) return m->text;
  if (const auto* p = std::get_if<c::Peer>(&cause)) return p->body;
  if (const auto* a = std::get_if<c::Automation>(&cause)) return a->prompt;
  if (const auto* s = std::get_if<c::ShellCommand>(&cause)) return s->command;
  return {};
}

bool shows_plan_mode(const event::TurnCause& cause) {
  const auto* cloud = std::get_if<event::cause::CloudTaskResult>(&cause);
  return cloud && cloud->kind == event::cause::CloudKind::Megaplan;
}

dovek_async::Async<commands::Outcome> take_up(WatchedTurn turn, commands::Context& ctx) {
  auto& host = ctx.interface.turn();
  auto& watching = turn.watching;
  using Kind = ui::ev::WatchChanged::Kind;
  auto stop_following = [&] { (void)host.around().send(ui::ev::WatchChanged{.kind = Kind::Stopped}); };
  (void)host.around().send(ui::ev::WatchChanged{.kind = Kind::Followed, .text = watching.turn_id});
  if (!turn.hide_cause) {
    auto shown = commit_cause(host.out(), ctx.interface.conversation(), ctx.terminal, watching.cause);
    if (!shown) {
      stop_following();
      co_return commands::outcome::Failed{shown.error().message()};
    }
    // A commit can succeed without yielding a message, and then nothing is announced.
    if (*shown) (void)host.around().send(ui::ev::EarlierMessageAdded{std::move(**shown)});
  }
  (void)host.around().send(ui::ev::WatchChanged{.kind = Kind::PromptSet, .text = first_text(watching.cause)});
  const bool was_plan = ctx.interface.status().plan_mode();
  // If plan mode was already on, this is false, so the end of this turn does not switch it off.
  const bool set_plan = shows_plan_mode(watching.cause) && !was_plan;
  auto show_plan_mode = [&](bool on) { (void)host.around().send(ui::ev::PlanModeShown{on}); };
  if (set_plan) show_plan_mode(true);
  // Sends nothing if the mode was already turned off in the meantime.
  auto restore_mode = [&] {
    if (set_plan && ctx.interface.status().plan_mode() != was_plan) show_plan_mode(false);
  };
  auto replay = std::move(watching.queued);
  // A moved-from container need not be empty. This state may be handed on when the turn is left,
  // and leftovers would be replayed a second time.
  watching.queued.clear();
  for (auto& queued : replay)
    if (auto r = host.loop().handle_turn_app_event(std::move(queued), ctx.terminal); !r) {
      restore_mode();
      stop_following();
      co_return commands::outcome::Failed{r.error().message()};
    }
  auto loop_op = turn::turn_host::turn_loop(
      host, ctx.terminal, ctx.interface.terminal_input(), ctx.session,
      turn::turn_host::FollowTurn{.shell_line = std::nullopt, .turn_id = watching.turn_id, .ran = watching.ran});
  auto loop = co_await std::move(loop_op);
  // Tested before the loop's own result, so leaving is never reported as a failure or finalized as
  // an end.
  if (ctx.interface.switching().leaving()) {
    // Left for a side conversation: taken up again later, not ended here.
    restore_mode();
    // Must be stored before the state is moved into the event below.
    watching.ran = ctx.interface.switching().left_turn_ran();
    (void)host.around().send(ui::ev::WatchChanged{.kind = Kind::Suspended, .left = std::move(watching)});
    co_return commands::outcome::Continue{};
  }
  if (!loop) {
    restore_mode();
    stop_following();
    (void)host.around().send(ui::ev::IndicatorFinished{});
    co_return commands::outcome::Failed{loop.error().message()};
  }
  turn::TurnEnd end{.cancelled = ctx.session.cancel.is_cancelled(), .plan_mode = set_plan};
  // The loop itself succeeded but reported an error of the turn, which is still finalized like any
  // other end.
  if (*loop) end.server_error = dovek_chat::session::error_text(**loop);
  auto finished = host.ending.finalize(ctx.terminal, end);
  // Both run before the result is checked, so a failed finalize also resets the mode and stops the
  // following.
  restore_mode();
  stop_following();
  if (!finished) co_return commands::outcome::Failed{finished.error()};
  co_return commands::outcome::Continue{};
}

}  // namespace dovek_chat::app::watch
