// The follow-up suggestion asked for after a turn, the id a submitted message goes by, and the
// agents-stage hint's deadline.

#include "async/race.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/wake_timers.h"
#include "dovek-chat/session/results.h"
#include "dovek-chat/session/session.h"

namespace dovek_chat::app {

// True while the composer is empty and nothing else claims the keys, be it a turn, queued input,
// steering, a prompt, a dialog, a popup or the shortcuts help. suggest_after_turn applies the same
// test, so no suggestion is asked for where its keys would be dead.
bool App::suggestion_keys_live() const {
  return !state_.switching.is_side() && state_.screen.focused() && state_.input_area.composer().buffer().empty() &&
         state_.input_area.composer().attachments().empty() && !state_.live.turn_running() &&
         state_.input_area.queue().empty() && !state_.live.steering() && !state_.live.approval() &&
         !state_.live.request_user_input() && !state_.overlays.dialog() && !state_.overlays.plan_decision() &&
         !state_.input_area.popups().slash_popup && !state_.input_area.popups().mention_popup &&
         state_.hints.shown() != drawing::FooterHints::kShortcutsHelp;
}

// Asks in the background and records what is awaited. The request number is drawn after the checks
// have passed, so a skipped turn uses none up and leaves the state as it was.
void App::suggest_after_turn(dovek_chat::session::ServerSession& session, const std::string& submitted_message_id) {
  const auto& settings = state_.status.settings();
  if (!settings || settings->backend < dovek_protocol::v1::Backend::Unspecified ||
      settings->backend > dovek_protocol::v1::Backend::Velmora)
    return;
  if (!suggestion_keys_live()) return;
  // Read afresh each time, so that a change to the file counts from the next turn on.
  const auto& wanted = state_.input_area.prompt_suggestions();
  // The getter may be unset, which counts as suggestions being off, so it is tested before it is
  // called.
  if (!wanted || !wanted()) return;
  // Copies the ready state out, because it is used further down, after with has returned. A
  // session in another state yields nullopt and gets no request.
  auto ready =
      session.ready().with([](const dovek_chat::session::Readiness& r) -> std::optional<dovek_chat::session::Ready> {
        if (const auto* open = std::get_if<dovek_chat::session::Ready>(&r)) return *open;
        return std::nullopt;
      });
  if (!ready) return;
  const std::string turn_id = session.server_turn_id(submitted_message_id);
  const uint64_t request_id = session.next_suggestion_request();
  // Copies go to the task and into the token below and share one flag, so cancelling the pending
  // suggestion is seen by the running request.
  dovek_client::cancel::Cancellation cancel;
  dovek_async::detach(*ex_, dovek_chat::session::results::suggestion({.thread_id = ready->thread_id,
                                                                      .session_id = ready->session_id,
                                                                      .turn_id = turn_id,
                                                                      .request_id = static_cast<int64_t>(request_id),
                                                                      .client = ready->client,
                                                                      .cancel = cancel,
                                                                      .events = events_tx}));
  (void)send(ui::ev::SuggestionAwaited{dovek_tui::composer::PendingSuggestion{
      .session_id = ready->session_id,
      .turn_id = turn_id,
      .request_id = request_id,
      .text = std::nullopt,
      .token = {.cancel = [cancel] { cancel.cancel(); }, .is_cancelled = [cancel] { return cancel.is_cancelled(); }}}});
}

void App::show_stage_hint_until(std::chrono::steady_clock::time_point deadline) {
  // A deadline at or before now is ignored, and one set earlier stays in place.
  if (deadline <= std::chrono::steady_clock::now()) return;
  (void)send(ui::ev::StageHintShown{deadline});
  // The sender is copied, so the timer task holds no pointer to the App.
  auto tx = events_tx;
  dovek_async::detach(*ex_, stage::wake_at(deadline, [tx] { (void)tx.send(event::Wake{}); }));
}

bool App::stage_hint_shown() const { return state_.hints.stage_shown(); }

}  // namespace dovek_chat::app
