#include "dovek-chat/program/update_background.h"

#include "async/race.h"
#include "async/task.h"

namespace velmora::updater::background {

std::optional<std::string> notice_for(const UpdateOutcome& o) {
  switch (o.kind) {
    case OutcomeKind::NotAttempted:
    case OutcomeKind::UpToDate:
    case OutcomeKind::Busy:
      return std::nullopt;
    case OutcomeKind::Installed:
      return "Velmora update installed: " + o.current_version + " -> " + o.latest_version.value_or("?") +
             ". Restart to use it.";
    case OutcomeKind::NoPermission:
    case OutcomeKind::Unsupported:
    case OutcomeKind::Failed: {
      std::string text = "Velmora auto-update failed: " + o.message + ".\nTo download and install manually, run:\n" +
                         kManualInstall + "\nThen restart Velmora.";
      if (o.kind == OutcomeKind::NoPermission) text += std::string(" ") + kPathNote;
      return text;
    }
  }
  return std::nullopt;
}

void forward_notice(const dovek_tui::event::AppEventSender& events, std::string notice) {
  (void)events.send(dovek_tui::event::UpdateNotice{std::move(notice)});
}

void start(const std::shared_ptr<BackgroundUpdate>& state, dovek_tui::event::AppEventSender events,
           dovek_async::Executor ex, dovek_async::Executor blocking) {
  if (!state) return;
  bool was_started = false;
  {
    std::lock_guard lock(state->mu);
    was_started = state->started;
    state->started = true;
    state->events = std::move(events);
    if (state->notice) forward_notice(*state->events, *state->notice);
  }
  if (!was_started) dovek_async::spawn(ex, run(state, std::move(blocking)));
}

dovek_async::Async<void> run(std::shared_ptr<BackgroundUpdate> state, dovek_async::Executor blocking) {
  while (true) {
    auto attempt = state->attempt;
    auto op = dovek_async::run_blocking(blocking, [attempt] { return attempt(); });
    UpdateOutcome outcome = co_await std::move(op);
    if (outcome.kind != OutcomeKind::Busy) {
      std::optional<std::string> notice = notice_for(outcome);
      std::lock_guard lock(state->mu);
      if (!notice) {
        state->notice.reset();
      } else if (notice != state->notice) {
        state->notice = notice;
        if (state->events) forward_notice(*state->events, *notice);
      }
    }
    if (outcome.kind != OutcomeKind::UpToDate && outcome.kind != OutcomeKind::Busy &&
        outcome.kind != OutcomeKind::Failed)
      co_return;
    auto pause = dovek_async::sleep_for(state->interval);
    co_await std::move(pause);
  }
}

}  // namespace velmora::updater::background
