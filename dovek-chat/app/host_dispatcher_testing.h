#pragma once

// A stand-in for the chat program behind the interface, for tests: voice calls that log what
// they are asked, remote control with scripted answers, and the absent answer to the rest.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "dovek-chat/app/host_dispatcher.h"

namespace dovek_tui::app::testing_host {

struct Log {
  std::vector<std::string> calls;
  // What finish_task was given, in order: the task id and the outcome.
  std::vector<std::pair<std::string, voice_host::TaskOutcome>> finished;
};

class FakeCall final : public host_dispatcher::VoiceCall {
 public:
  explicit FakeCall(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void mute(bool muted) override { log_->calls.push_back(muted ? "mute" : "unmute"); }
  void interrupt() override { log_->calls.push_back("interrupt"); }
  void stop() override { log_->calls.push_back("stop"); }
  void finish_task(std::string task_id, voice_host::TaskOutcome outcome) override {
    log_->calls.push_back("finish " + task_id);
    log_->finished.emplace_back(std::move(task_id), std::move(outcome));
  }

 private:
  std::shared_ptr<Log> log_;
};

class FakeHost : public host_dispatcher::HostDispatcher {
 public:
  std::shared_ptr<Log> log = std::make_shared<Log>();
  // Why a voice call cannot start; none: it starts.
  std::optional<std::string> voice_refusal;
  host_dispatcher::RemoteStatus remote{};
  // The answers of the changes, in order; past the end a change never ends.
  mutable std::deque<host_dispatcher::RemoteChange> changes;
  // Where the last started call's updates go.
  mutable host_dispatcher::VoiceEvents voice_events;

  [[nodiscard]] dovek_async::Async<std::expected<std::unique_ptr<host_dispatcher::VoiceCall>, std::string>>
  start_voice_call(host_dispatcher::VoiceEvents events) const override {
    log->calls.push_back("start");
    voice_events = std::move(events);
    if (voice_refusal) co_return std::unexpected(*voice_refusal);
    co_return std::make_unique<FakeCall>(log);
  }
  dovek_async::Async<host_dispatcher::RemoteStatus> remote_control_status() const override { co_return remote; }
  dovek_async::Async<host_dispatcher::RemoteChange> change_remote_control(bool on) const override;
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<status::StatusSnapshot>, std::string>> status_snapshot()
      const override {
    co_return std::optional<status::StatusSnapshot>{};
  }
  void set_foreground_model(const dovek_client::settings::SessionSettings&) const override {}
};

inline dovek_async::Async<void> never_ends() {
  auto ex_op = dovek_async::current_executor();
  dovek_async::Wakeup never(co_await std::move(ex_op));
  auto wait = never.wait();
  co_await std::move(wait);
}

inline dovek_async::Async<host_dispatcher::RemoteChange> FakeHost::change_remote_control(bool on) const {
  log->calls.push_back(on ? "on" : "off");
  if (!changes.empty()) {
    auto change = std::move(changes.front());
    changes.pop_front();
    co_return change;
  }
  auto op = never_ends();
  co_await std::move(op);
  co_return host_dispatcher::RemoteChange{};
}

}  // namespace dovek_tui::app::testing_host
