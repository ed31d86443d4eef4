#include "dovek-app-server/live/turn_state.h"

#include <utility>

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-app-server/live/input.h"
#include "dovek-app-server/live/running_turn.h"
#include "dovek-app-server/live/steer_queue.h"
#include "log/log.h"

namespace dovek_app_server::live {

namespace v1 = dovek_protocol::v1;

TurnState::TurnState() = default;
TurnState::~TurnState() = default;

bool TurnState::running() const {
  std::lock_guard lock(mu_);
  return running_ != nullptr;
}

bool TurnState::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<uint64_t> TurnState::transcript_start() const {
  std::lock_guard lock(mu_);
  if (!running_) return std::nullopt;
  return running_->transcript_start;
}

void TurnState::mark_transcript_start(std::string_view turn_id, uint64_t at) const {
  std::lock_guard lock(mu_);
  if (running_ && running_->turn_id == turn_id && !running_->transcript_start) running_->transcript_start = at;
}

std::optional<TurnHost> TurnState::host() const {
  std::lock_guard lock(mu_);
  return host_;
}

void TurnState::set_host(const TurnHost& host) const {
  std::lock_guard lock(mu_);
  host_ = host;
}

bool TurnState::steerable(std::optional<std::string_view> turn_id) const {
  std::lock_guard lock(mu_);
  return running_ && running_->steering && (!turn_id || *turn_id == running_->steering->turn_id());
}

std::expected<void, v1::Error> TurnState::steer(std::optional<std::string_view> turn_id, const InputIds& ids,
                                                const std::string& input_id,
                                                dovek_core::session::UserInput input) const {
  // Checked, claimed and queued under one hold of the slot, so that nothing is queued after the
  // turn has handed back what it never took.
  std::lock_guard lock(mu_);
  if (!running_ || !running_->steering || (turn_id && *turn_id != running_->steering->turn_id()))
    return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kNothingToSteer});
  if (auto claimed = ids.claim(input_id); !claimed) return std::unexpected(claimed.error());
  running_->steering->push(input_id, std::move(input));
  return {};
}

bool TurnState::interrupt(std::optional<std::string_view> turn_id) const {
  std::lock_guard lock(mu_);
  if (!running_ || (turn_id && *turn_id != running_->turn_id)) return false;
  running_->cancel.cancel();
  return true;
}

dovek_async::Async<bool> TurnState::close() const {
  auto locking = work_.lock();
  auto work = co_await std::move(locking);
  std::lock_guard lock(mu_);
  closed_ = true;
  preparations_.close();
  if (!running_) co_return false;
  stopped_ = std::move(running_);
  stopped_->cancel.cancel();
  co_return true;
}

dovek_async::Async<void> TurnState::await_stopped() const {
  std::optional<dovek_async::TaskHandle<void>> task;
  {
    std::lock_guard lock(mu_);
    if (stopped_) task = stopped_->task;
  }
  if (!task) co_return;
  try {
    auto op = task->join();
    co_await std::move(op);
  } catch (const std::exception& e) {
    dovek_log::warn("dovek_app_server::live", "remote-control turn task ended unexpectedly", {{"error", e.what()}});
  }
}

std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> TurnState::shells() const {
  std::lock_guard lock(mu_);
  return shells_;
}

}  // namespace dovek_app_server::live
