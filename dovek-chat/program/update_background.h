#pragma once

// The background update check of the interactive start: the same update as `velmora update`, at
// once and then every 30 minutes while nothing needs the user, with results that do need the
// user turned into one notice text for the interface.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-chat/app/event.h"
#include "dovek-chat/session/owner.h"
#include "velmora-program/update_run.h"

namespace dovek_chat::program::update_background {

struct BackgroundUpdate {
  // One update attempt (run_update on the blocking pool).
  std::function<velmora_program::update_run::UpdateOutcome()> attempt;
  std::chrono::milliseconds interval{std::chrono::seconds(1800)};

  // Changed by `start` and the update task, both on the interface's loop.
  std::optional<std::string> notice;                 // the last notice published, replayed to a new sender
  std::optional<app::event::AppEventSender> events;  // the interface's latest channel
  bool started = false;
  dovek_chat::session::LoopOwner owner;
};

// The notice for an outcome: none clears the stored one (up to date); Busy keeps it (the caller
// does not ask for it).
std::optional<std::string> notice_for(const velmora_program::update_run::UpdateOutcome& outcome);

// Registers `events` as the interface's sender (replaying a stored notice to it) and starts the
// update task on `ex` the first time; at most one task runs per state. Without a state the
// sender is dropped at once.
void start(const std::shared_ptr<BackgroundUpdate>& state, app::event::AppEventSender events, dovek_async::Executor ex,
           dovek_async::Executor blocking);

// Sends `notice` as the update-notice event; a closed channel is ignored.
void forward_notice(const app::event::AppEventSender& events, std::string notice);

// The update task: attempts until an outcome other than up to date, busy or failed.
dovek_async::Async<void> run(std::shared_ptr<BackgroundUpdate> state, dovek_async::Executor blocking);

}  // namespace dovek_chat::program::update_background
