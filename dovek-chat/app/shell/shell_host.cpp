/*
 * Runs one command line on the server while the interface keeps drawing and taking input. `run`
 * starts the indicator through `begin`, spawns the request as a task of its own, then loops: draw,
 * wait for the request's end, a terminal event or an app event, and pass what came to its handler.
 * The task and the loop meet in a shared `Request` and a cancellation. The execution to show
 * arrives as an app event and not with the request's end, so the queue is emptied before `finish`
 * commits the cell.
 */
#include "dovek-chat/app/shell/shell_host.h"

#include "async/channel.h"
#include "async/race.h"
#include "async/readiness.h"
#include "async/task.h"
#include "dovek-chat/app/composer/input_area.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/drawing/earlier_message.h"
#include "dovek-chat/app/interface_loop.h"
#include "dovek-chat/app/live_turn/live_turn.h"
#include "dovek-chat/app/status_line/session_status.h"
#include "dovek-chat/app/turn/submission.h"
#include "dovek-chat/app/ui/events.h"
#include "dovek-chat/app/ui/interface_state.h"
#include "dovek-chat/session/session.h"
#include "dovek-tui/tool_cell/shell_command.h"
#include "text/ascii.h"

namespace dovek_chat::app::shell::shell_host {

using dovek_tui::commit::BlockKind;

namespace input = dovek_tui::custom_terminal::input;

namespace {

bool blank(std::string_view s) { return dovek_text::trim_ascii_space(s).empty(); }

// Absent and blank text both become none, so a progress line of "   " clears the details instead
// of showing an empty row. Text that is kept is not trimmed.
std::optional<std::string> details(std::optional<std::string> line) {
  if (!line || blank(*line)) return std::nullopt;
  return line;
}

// The command on the server, run beside the wait; its end wakes the wait.
struct Request {
  // Two layers: the outer is empty while the request runs, the inner is empty when it ended
  // without a failure. The loop in `run` goes on until the outer one is set.
  std::optional<std::optional<dovek_chat::session::Failure>> result;
  std::unique_ptr<dovek_async::Wakeup> done;
};

// A command that is not blank starts the indicator.
std::expected<bool, IoError> start(hosting::TranscriptWriter& out, InterfaceLoop& loop, ui::Sender& send,
                                   Terminal& terminal, const ShellInput& in) {
  // False tells the caller that nothing was started, which is not an error; an error comes only
  // from a refused commit of the hint. For "ls -l" the details below read "$ ls -l".
  if (blank(in.command)) {
    if (auto r = out.commit(BlockKind::Reply, {Line::raw(std::string(kEmptyCommand))}, terminal); !r)
      return std::unexpected(r.error());
    return false;
  }
  (void)send.send(ui::ev::IndicatorStarted{.executor = loop.executor(),
                                           .events = loop.app_event_sender(),
                                           .label = std::string(kRunningLabel),
                                           .details = details("$ " + in.command)});
  return true;
}

}  // namespace

std::expected<bool, IoError> begin(commands::Context& ctx, const ShellInput& in) {
  // Recorded before the blank check, so a line with a blank command is recorded too. It is the
  // typed line, with its "!", and not the bare command.
  ctx.interface.state().input_area.record_input_history(in.typed);
  return start(ctx.out, ctx.interface.loop(), ctx.interface.sender(), ctx.terminal, in);
}

bool on_term_event(const std::optional<input::Event>& event, const dovek_client::cancel::Cancellation& cancel) {
  // None means that the input has ended, not that no key came.
  if (!event) {
    cancel.cancel();
    return false;
  }
  if (const auto* k = std::get_if<input::Key>(&*event)) {
    // The Ctrl bit is tested on its own, so further modifiers do no harm: Ctrl+Shift+C arrives as
    // 'C' with two bits set and still counts.
    const bool ctrl_c =
        (k->modifiers & input::mods::kCtrl) && k->code == input::KeyCode::Char && (k->ch == U'c' || k->ch == U'C');
    if (k->code == input::KeyCode::Esc || ctrl_c) cancel.cancel();
  }
  // True even after a cancel: the terminal stays watched, and the loop in `run` goes on until the
  // request has ended.
  return true;
}

IoResult on_server_event(InterfaceLoop& loop, ui::Sender& send, Terminal& terminal, std::string_view command_id,
                         event::AppEvent event, std::optional<event::ShellExecution>& result) {
  if (auto* w = std::get_if<event::WorkProgress>(&event); w && w->id == command_id) {
    // A finished execution wins over a line in the same event; the details then stay as they are
    // until `finish` stops the indicator.
    if (w->finished) {
      result = std::move(w->finished);
    } else {
      (void)send.send(ui::ev::IndicatorDetails{details(std::move(w->line))});
    }
    return {};
  }
  // Progress with another id comes here too, so it neither touches this command's details nor
  // fills `result`.
  return loop.handle_idle_app_event(std::move(event), terminal);
}

IoResult on_server_event(InterfaceLoop& loop, turn::LiveTurn& turn, Terminal& terminal, std::string_view command_id,
                         event::AppEvent event, std::optional<event::ShellExecution>& result) {
  // For a caller that holds the live turn and no sender: a sender over that one part is built for
  // the call.
  ui::PartSender send({.live = &turn});
  return on_server_event(loop, send, terminal, command_id, std::move(event), result);
}

std::expected<commands::Outcome, IoError> finish(hosting::TranscriptWriter& out, ui::Sender& send, Terminal& terminal,
                                                 std::optional<event::ShellExecution> result, bool watched) {
  (void)send.send(ui::ev::IndicatorFinished{});
  (void)send.send(ui::ev::GitRefreshed{.force = true});
  // Without a result, as when no finished event came, no cell is committed, but the indicator has
  // been stopped and the git refresh sent all the same.
  if (result) {
    auto cell = dovek_tui::tool_cell::shell_command_lines(
        result->command, result->output, result->status == dovek_protocol::v1::UserShellStatus::Completed);
    dovek_tui::commit::TailUnit unit{.kind = dovek_tui::commit::BlockKind::ToolCell,
                                     .lines = std::move(cell.lines),
                                     .pager_lines = std::move(cell.pager_lines)};
    if (auto r = out.commit_tail_units({std::move(unit)}, terminal); !r) return std::unexpected(r.error());
  }
  // The outcome rests on `watched` alone; how the command ended plays no part.
  if (watched) return commands::outcome::Continue{};
  return commands::outcome::Quit{};
}

std::expected<commands::Outcome, IoError> finish(hosting::TranscriptWriter& out, turn::LiveTurn& turn,
                                                 status_line::SessionStatus& status, Terminal& terminal,
                                                 std::optional<event::ShellExecution> result, bool watched) {
  // Unlike the sender built for server events above, this one also gets the status line, as
  // `finish` sends a git refresh besides the indicator's end.
  ui::PartSender send({.live = &turn, .status = &status});
  return finish(out, send, terminal, std::move(result), watched);
}

// The input is taken by value, so the coroutine owns it across its awaits; `ctx` is a reference
// and must outlive the run.
dovek_async::Async<commands::Outcome> run(ShellInput in, commands::Context& ctx) {
  auto& loop = ctx.interface.loop();
  auto& terminal_input = ctx.interface.terminal_input();
  auto& send = ctx.interface.sender();
  using commands::outcome::Failed;
  auto began = begin(ctx, in);
  if (!began) co_return Failed{began.error().message()};
  // Blank command: the hint is already in the transcript and no request is made.
  if (!*began) co_return commands::outcome::Continue{};

  dovek_client::cancel::Cancellation cancel;
  const std::string id = drawing::new_message_id();
  auto session = ctx.session.session;
  // Shared, because an early return below can leave while the task still holds the state.
  auto state = std::make_shared<Request>();
  state->done = std::make_unique<dovek_async::Wakeup>(loop.executor());
  // Captures of a coroutine lambda live in the closure and not in the coroutine's frame. So this
  // one captures nothing and takes everything as parameters, which the frame keeps for as long as
  // the task runs.
  auto body = [](std::shared_ptr<Request> st, std::shared_ptr<dovek_chat::session::ServerSession> s, std::string id,
                 std::string command, dovek_client::cancel::Cancellation cancel) -> dovek_async::Async<void> {
    auto op = s->run_shell(std::move(id), std::move(command), std::move(cancel));
    st->result = co_await std::move(op);
    // The result must be stored before this: the woken loop tests it to decide whether to go on.
    st->done->notify();
  };
  auto task = dovek_async::spawn(loop.executor(), body(state, session, id, in.command, cancel));
  // Covers the early returns, such as a failed draw, which would otherwise leave the task running.
  // Declared after `task`, it is destroyed first, so its reference is still valid then.
  struct AbortOnExit {
    dovek_async::TaskHandle<void>& t;
    ~AbortOnExit() {
      if (!t.is_finished()) t.abort();
    }
  } abort_on_exit{task};
  // The events of the command carry the id of its turn, known once the server started it. The
  // route passes on only this client's own turn's progress, and the command holds the session's
  // turn until it ends: what comes before its turn id is known is the command's too.
  auto command_id = [&](const event::AppEvent& ev) -> std::string {
    const auto own = session->own();
    // While `own.pending` holds, the event's own id is the answer, so the comparison in
    // `on_server_event` matches: progress of "turn-7" is then checked against "turn-7". Otherwise
    // the known turn id is used, or else the id made for this request.
    if (const auto* w = std::get_if<event::WorkProgress>(&ev); w && own.pending) return w->id;
    return own.turn.value_or(id);
  };

  std::optional<event::ShellExecution> result;
  bool watched = true;
  while (!state->result) {
    // Drawn before each wait, so that what the last event changed is on screen while the loop
    // sleeps.
    if (auto r = loop.draw(ctx.terminal); !r) co_return Failed{r.error().message()};
    // The outer layer tells whether this arm of the race yielded, the inner what it yielded. For
    // the terminal an outer value with an empty inner one is the end of the input.
    std::optional<std::optional<input::Event>> term;
    std::optional<std::optional<event::AppEvent>> appev;
    auto wait_request = [&]() -> dovek_async::Async<void> {
      auto op = state->done->wait();
      co_await std::move(op);
    };
    // The events' wait takes nothing: an event that comes as another wins stays queued.
    if (watched && !terminal_input.ended()) {
      auto op = dovek_async::first_of(wait_request(), dovek_async::into(terminal_input.next(), term),
                                      dovek_async::until_ready(loop.app_events().readiness()));
      // The number is the winner's place in the argument list: 0 the request, 1 the terminal, 2
      // the events. Without the terminal, in the other branch, the events are number 1. A win of
      // the request needs no step here, as the loop's condition sees it.
      if (co_await std::move(op) == 2) appev.emplace(loop.app_events().try_recv());
    } else {
      auto op = dovek_async::first_of(wait_request(), dovek_async::until_ready(loop.app_events().readiness()));
      if (co_await std::move(op) == 1) appev.emplace(loop.app_events().try_recv());
    }
    // Once false it stays false: later rounds leave the terminal out of the race, and the run ends
    // in Quit.
    if (term && !on_term_event(*term, cancel)) watched = false;
    if (appev && *appev) {
      // Kept as a string of its own, because the event is moved away in the next call, which takes
      // the id only as a view.
      const auto of = command_id(**appev);
      if (auto r = on_server_event(loop, send, ctx.terminal, of, std::move(**appev), result); !r)
        co_return Failed{r.error().message()};
    }
  }
  // The finished event may still be queued when the request's end wins the race; without this pass
  // its result would be lost and no cell committed.
  while (auto ev = loop.app_events().try_recv()) {
    const auto of = command_id(*ev);
    if (auto r = on_server_event(loop, send, ctx.terminal, of, std::move(*ev), result); !r)
      co_return Failed{r.error().message()};
  }
  // The outer layer is set once the loop has ended, so this tests for a failure. After the notice
  // `finish` still runs, and a result that did arrive is still shown.
  if (*state->result) ctx.out.notice((*state->result)->message, /*error=*/true);
  auto done = finish(ctx.out, send, ctx.terminal, std::move(result), watched);
  if (!done) co_return Failed{done.error().message()};
  co_return std::move(*done);
}

}  // namespace dovek_chat::app::shell::shell_host
