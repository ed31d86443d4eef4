/*
 * Makes update attempts in the background and turns the outcomes that need the user into a notice
 * for the interface. start records the interface's sender, replays a stored notice to it and
 * spawns run the first time. run makes each attempt on the blocking executor, publishes a notice
 * that differs from the stored one, and sleeps before the next try. Both change the shared state
 * on the interface's loop, checked through owner, and take no lock.
 */
#include "dovek-chat/program/update_background.h"

#include "async/race.h"
#include "async/task.h"

#include <utility>

namespace dovek_chat::program::update_background {

std::optional<std::string> notice_for(const velmora_program::update_run::UpdateOutcome& o) {
  switch (o.kind) {
    case velmora_program::update_run::OutcomeKind::NotAttempted:
    case velmora_program::update_run::OutcomeKind::UpToDate:
    case velmora_program::update_run::OutcomeKind::Busy:
      return std::nullopt;
    case velmora_program::update_run::OutcomeKind::Installed:
      return "Velmora update installed: " + o.current_version + " -> " + o.latest_version.value_or("?") +
             ". Restart to use it.";
    case velmora_program::update_run::OutcomeKind::NoPermission:
    case velmora_program::update_run::OutcomeKind::Unsupported:
    case velmora_program::update_run::OutcomeKind::Failed: {
      std::string text = "Velmora auto-update failed: " + o.message + ".\nTo download and install manually, run:\n" +
                         velmora_program::update_run::kManualInstall + "\nThen restart Velmora.";
      if (o.kind == velmora_program::update_run::OutcomeKind::NoPermission)
        text += std::string(" ") + velmora_program::update_run::kPathNote;
      return text;
    }
  }
  return std::nullopt;
}

void forward_notice(const app::event::AppEventSender& events, std::string notice) {
  (void)events.send(app::event::UpdateNotice{std::move(notice)});
}

void start(const std::shared_ptr<BackgroundUpdate>& state, app::event::AppEventSender events, dovek_async::Executor ex,
           dovek_async::Executor blocking) {
  if (!state) return;
  state->owner.check("the background update was started off the interface's loop");
  // Set before the spawn and not reset here, so a later start only swaps the sender, even after
  // the task has ended.
  const bool was_started = std::exchange(state->started, true);
  state->events = std::move(events);
  if (state->notice) forward_notice(*state->events, *state->notice);
  if (!was_started) dovek_async::spawn(ex, run(state, std::move(blocking)));
}

dovek_async::Async<void> run(std::shared_ptr<BackgroundUpdate> state, dovek_async::Executor blocking) {
  while (true) {
    // The blocking thread works on its own copy and does not touch the loop's state.
    auto attempt = state->attempt;
    auto op = dovek_async::run_blocking(blocking, [attempt] { return attempt(); });
    velmora_program::update_run::UpdateOutcome outcome = co_await std::move(op);
    if (outcome.kind != velmora_program::update_run::OutcomeKind::Busy) {
      std::optional<std::string> notice = notice_for(outcome);
      state->owner.check("the background update ended off the interface's loop");
      if (!notice) {
        // Forgetting the notice lets the same failure be announced again later. Failed, Failed
        // sends one notice; Failed, UpToDate, Failed sends two.
        state->notice.reset();
      } else if (notice != state->notice) {
        state->notice = notice;
        if (state->events) forward_notice(*state->events, *notice);
      }
    }
    // These three may turn out differently next time. Any other outcome ends the task.
    if (outcome.kind != velmora_program::update_run::OutcomeKind::UpToDate &&
        outcome.kind != velmora_program::update_run::OutcomeKind::Busy &&
        outcome.kind != velmora_program::update_run::OutcomeKind::Failed)
      co_return;
    auto pause = dovek_async::sleep_for(state->interval);
    co_await std::move(pause);
  }
}

}  // namespace dovek_chat::program::update_background
