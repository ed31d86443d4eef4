/*
 * Translates the daemon link's remote-control state and outcomes into the few states and sentences
 * the chat shows. A status request runs on the blocking executor, and its one result gives both
 * the text and, through state_of, the state. A change runs as a separate task around
 * toggle_remote_control, and its end is folded into a RemoteChange, so an error value and a thrown
 * std::exception both come out as Failed with a message. The object keeps its paths, launch
 * settings and executor unchanged, and each call reads them afresh.
 */
#include "dovek-chat/app/remote/remote_service.h"

#include <exception>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "daemon-link/remote_control/daemon.h"
#include "dovek-chat/app/remote/remote_toggle.h"

namespace dovek_chat::app::remote::remote_service {

RemoteStatus::State state_of(const dovek_daemon_link::remote_control::RemoteState& state) {
  using namespace dovek_remote::status;
  using State = RemoteStatus::State;
  if (const auto* relay = std::get_if<dovek_daemon_link::remote_control::RemoteState::Relay>(&state.value)) {
    if (std::holds_alternative<Off>(relay->status.value)) return State::Off;
    if (std::holds_alternative<Connecting>(relay->status.value) ||
        std::holds_alternative<Connected>(relay->status.value))
      return State::On;
    return State::Unknown;
  }
  // A name with no daemon running means that remote control is set up but nothing serves it, so
  // {"Studio"} gives Unknown while an absent name gives Off.
  if (const auto* down = std::get_if<dovek_daemon_link::remote_control::RemoteState::DaemonNotRunning>(&state.value))
    return down->name ? State::Unknown : State::Off;
  return State::Unknown;
}

RemoteControl::RemoteControl(dovek_config::paths::Paths paths, dovek_daemon_link::Launch daemon,
                             dovek_async::Executor blocking)
    : paths_(std::move(paths)),
      daemon_(std::move(daemon)),
      blocking_(std::make_unique<dovek_async::Executor>(std::move(blocking))) {}

// Defined here because destroying the unique_ptr needs the complete Executor type.
RemoteControl::~RemoteControl() = default;

dovek_async::Async<RemoteStatus> RemoteControl::status() const {
  auto asking = dovek_daemon_link::remote_control::daemon::status(paths_, *blocking_);
  auto state = co_await std::move(asking);
  co_return RemoteStatus{.text = dovek_daemon_link::remote_control::status_notice(state, "/remote on"),
                         .state = state_of(state)};
}

dovek_async::Async<RemoteChange> RemoteControl::change(bool on) const {
  using dovek_chat::app::remote::ToggleOutcome;
  auto here = dovek_async::current_executor();
  auto executor = co_await std::move(here);
  // A task of its own, so that its end (abnormal or not) is the only thing this call waits for.
  auto task =
      dovek_async::spawn(executor, dovek_chat::app::remote::toggle_remote_control(on, paths_, daemon_, *blocking_));
  // Stays empty only when the join throws, and then failure holds the text to return.
  std::optional<ToggleOutcome> outcome;
  std::string failure;
  try {
    auto joining = task.join();
    outcome = co_await std::move(joining);
  } catch (const std::exception& e) {
    failure = std::string("Remote control could not change: ") + e.what();
  }
  if (!outcome) co_return RemoteChange{.kind = RemoteChange::Kind::Failed, .message = std::move(failure)};
  if (const auto* turned_on = std::get_if<0>(&*outcome)) {
    if (!*turned_on) co_return RemoteChange{.kind = RemoteChange::Kind::Failed, .message = turned_on->error()};
    // A needed sign-in arrives as a value, not as an error, so it must be told apart here; every
    // other kind counts as Done.
    const bool sign_in = (*turned_on)->kind == dovek_daemon_link::remote_control::daemon::OnOutcome::Kind::SignInNeeded;
    co_return RemoteChange{.kind = sign_in ? RemoteChange::Kind::NeedsSignIn : RemoteChange::Kind::Done,
                           .message = (*turned_on)->sentence};
  }
  const auto& turned_off = std::get<1>(*outcome);
  if (!turned_off) co_return RemoteChange{.kind = RemoteChange::Kind::Failed, .message = turned_off.error()};
  co_return RemoteChange{.kind = RemoteChange::Kind::Done, .message = *turned_off};
}

}  // namespace dovek_chat::app::remote::remote_service
