#pragma once

// The work a live session starts by itself when it becomes idle, in this order: a queued peer
// message, a finished cloud task's result, a due automation run, then a pending goal change and
// the next goal turn. At most one such turn starts per idle moment, never while a client's input
// is being prepared and never once the session has shut down.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/fwd.h"
#include "async/lock.h"
#include "dovek-app-server/live/goals.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "execution-contracts/cancel.h"

namespace dovek_app_server::live {
class LiveSession;
}

namespace dovek_app_server::live::next {

struct PendingGoalChange {
  goals::GoalChange change;
  bool graphical = false;  // the asking client's presentation
};

class Preparing;
[[nodiscard]] std::expected<Preparing, dovek_protocol::v1::Error> preparing(
    const std::shared_ptr<const LiveSession>& session, const std::string& input_id);

class NextWork {
 public:
  // Nothing is being prepared and the session has not shut down.
  bool can_start() const;
  bool preparing_empty() const;
  // Cancels the preparation of that input, or of every input; whether any was cancelled.
  bool interrupt_preparing(std::optional<std::string_view> input_id) const;

  bool has_goal_change() const;
  std::optional<PendingGoalChange> take_goal() const;
  // Keeps the change for the end of the running turn, in place of one kept before.
  void wait_goal(PendingGoalChange change) const;

  bool closed() const { return closed_.load(std::memory_order_acquire); }
  void close() const { closed_.store(true, std::memory_order_release); }

 private:
  friend class Preparing;
  friend std::expected<Preparing, dovek_protocol::v1::Error> preparing(const std::shared_ptr<const LiveSession>&,
                                                                       const std::string&);
  mutable std::mutex preparing_mu_;
  mutable std::unordered_map<std::string, dovek_execution_contracts::cancel::CancelToken> preparing_;
  mutable std::mutex goal_mu_;
  mutable std::optional<PendingGoalChange> goal_;
  mutable std::atomic<bool> closed_{false};
};

// The mark that a client's input is being prepared for a turn. Its end, when no other input is
// being prepared, lets the session look for work of its own.
class Preparing {
 public:
  Preparing(Preparing&& other) noexcept;
  Preparing& operator=(Preparing&&) = delete;
  ~Preparing();
  const dovek_execution_contracts::cancel::CancelToken& cancel() const { return cancel_; }

 private:
  friend std::expected<Preparing, dovek_protocol::v1::Error> preparing(const std::shared_ptr<const LiveSession>&,
                                                                       const std::string&);
  Preparing(std::string input_id, std::shared_ptr<const LiveSession> session,
            dovek_execution_contracts::cancel::CancelToken cancel);
  std::string input_id_;
  std::shared_ptr<const LiveSession> session_;
  dovek_execution_contracts::cancel::CancelToken cancel_;
};

// Refused (code 4) once the session has shut down or while the same input is being prepared.
[[nodiscard]] std::expected<Preparing, dovek_protocol::v1::Error> preparing(
    const std::shared_ptr<const LiveSession>& session, const std::string& input_id);

// Starts at most one turn of the session's own; the caller holds the turn-state lock.
[[nodiscard]] dovek_async::Async<void> run_next_work(std::shared_ptr<const LiveSession> session,
                                                     const dovek_async::Mutex::Guard& work);
// Runs the next-work step in a task of its own, under the turn-state lock.
void resume_work(const std::shared_ptr<const LiveSession>& session);

// What the session is still doing, the background commands of `ignored` left out; none when idle.
[[nodiscard]] dovek_async::Async<std::optional<dovek_protocol::v1::WorkingSession>> next_work(
    const LiveSession& session, std::vector<uint64_t> ignored);
[[nodiscard]] dovek_async::Async<bool> has_pending_work(const LiveSession& session);

}  // namespace dovek_app_server::live::next
