/*
 * Runs a task from a voice call as a turn and tells the call how it ended. The request is wrapped,
 * prepared and sent as a new message, with one event before the turn asking for its answer to be
 * kept and one after it taking that answer out. The call may end while the turn runs, so it is
 * looked up before and again after.
 */
#include "dovek-chat/app/voice/request.h"

#include "async/awaitable.h"
#include "dovek-chat/app/drawing/conversation_view.h"
#include "dovek-chat/app/side/conversation_switch.h"
#include "dovek-chat/app/turn/submission.h"
#include "dovek-chat/app/turn/turn_host.h"
#include "dovek-chat/app/ui/events.h"
#include "dovek-chat/app/ui/interface_state.h"
#include "dovek-chat/app/voice/outcome.h"
#include "dovek-chat/app/voice/voice.h"
#include "dovek-chat/app/voice/voice_call.h"
#include "dovek-tui/voice.h"

namespace dovek_chat::app::voice::voice_host {

namespace {

// Comparing numbers, not just presence, keeps a task of an ended call from reaching a newer one.
bool running(const Voice& voice, uint64_t call) { return voice.call() && voice.call()->number == call; }

}  // namespace

dovek_async::Async<commands::Outcome> run_request(VoiceRequest request, commands::Context& ctx) {
  auto& host = ctx.interface.turn();
  // A reference, not a copy: after the awaits below it shows the state as the turn left it.
  const auto& state = ctx.interface.state();
  auto& send = ctx.interface.sender();
  if (!running(state.voice, request.call)) co_return commands::outcome::Continue{};
  turn::helpers::Submission draft{
      .text = dovek_tui::voice::request_message(request.text), .attachments = {}, .skills = {}, .provider = {}};
  auto prepared_op = turn::helpers::prepare_submission(std::move(draft), ctx.session.blocking);
  auto prepared = co_await std::move(prepared_op);
  dovek_chat::session::Message message{
      .id = state.conversation.name_submitted_message(), .text = std::move(prepared.text), .attachments = {}};

  (void)send.send(ui::ev::VoiceAnswerAwaited{});
  auto done_op = turn::turn_host::run_turn(host, ctx.terminal, ctx.interface.terminal_input(), ctx.session,
                                           turn::turn_host::NewTurn{std::move(message)});
  auto done = co_await std::move(done_op);
  // Taken before `done` is looked at, so a failed turn leaves no answer behind for the next task.
  // If none was kept, an empty one stands in.
  auto answer = send.send(ui::ev::VoiceAnswerTaken{}).answer.value_or(Voice::Answer{});

  // Stopped by the user: nothing to say. Left while it runs: the answer comes later, in the
  // terminal.
  const bool stopped = ctx.session.cancel.is_cancelled();
  const bool left = state.switching.leaving();
  // Stopping wins over leaving when both hold, so the call then hears nothing rather than a
  // promise of a later result.
  auto outcome = task_outcome(stopped, left, answer.answered, answer.text);
  if (running(state.voice, request.call))
    state.voice.call()->call.finish_task(std::move(request.task_id),
                                         dovek_chat::app::voice::task_result(std::move(outcome)));
  // The turn's error is returned only after the call was told, so a failed turn does not leave it
  // waiting for its task.
  if (!done) co_return commands::outcome::Failed{done.error()};
  co_return commands::outcome::Continue{};
}

}  // namespace dovek_chat::app::voice::voice_host
