#include "dovek-app-server/live/work_turn.h"

#include <utility>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/live/next.h"
#include "dovek-app-server/live/running_turn.h"
#include "dovek-app-server/live/session.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "formats/time.h"

namespace dovek_app_server::live {

namespace v1 = dovek_protocol::v1;
using dovek_execution_contracts::cancel::CancelToken;

namespace {

void send_notification(const LiveSession& session, v1::Notification n) {
  v1::ServerFrame f;
  f.set_notification() = std::move(n);
  (void)session.subscribers().send(f);
}

}  // namespace

void send_turn_event(const LiveSession& session, const std::string& turn_id, v1::TurnEvent event) {
  v1::Notification n;
  n.set_turn_event_notification() =
      v1::TurnEventNotification{.thread_id = session.thread_id(), .turn_id = turn_id, .event = std::move(event)};
  send_notification(session, std::move(n));
}

struct WorkStarter {
  static dovek_async::Async<void> task(WorkContext context, dovek_async::Mutex::Guard chat, v1::TurnStarted started,
                                       std::function<dovek_async::Async<void>(WorkContext&)> work) {
    const LiveSession& session = *context.session;
    v1::Notification begun;
    begun.set_turn_started() = std::move(started);
    send_notification(session, std::move(begun));
    context.chat = &chat;
    auto running = work(context);
    co_await std::move(running);
    // A serving mode published while the work ran governs the next turn.
    session.adopt_published_speed(chat);
    chat.release();
    const TurnState& state = session.turns();
    auto locking = state.work_.lock();
    auto held = co_await std::move(locking);
    {
      std::lock_guard lock(state.mu_);
      if (state.running_ && state.running_->turn_id == context.turn_id) state.running_.reset();
    }
    if (context.host.suggestion && !context.cancel.is_cancelled()) session.suggestion().arm(context.turn_id);
    v1::Notification last;
    last.set_turn_completed() = v1::TurnCompleted{
        .thread_id = session.thread_id(), .turn_id = context.turn_id, .cancelled = context.cancel.is_cancelled()};
    send_notification(session, std::move(last));
    // Still under the turn-state lock: the only turn that may begin now is the session's own.
    auto next = next::run_next_work(context.session, held);
    co_await std::move(next);
  }

  [[nodiscard]] static dovek_async::Async<std::expected<v1::TurnStartResponse, v1::Error>> begin(
      std::shared_ptr<const LiveSession> session, TurnHost host, WorkTurn turn) {
    const TurnState& state = session->turns();
    auto locking = state.work_.lock();
    auto work = co_await std::move(locking);
    {
      std::lock_guard lock(state.mu_);
      if (state.closed_) co_return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kSessionClosed});
      if (state.running_) co_return std::unexpected(v1::Error{v1::ErrorCode::Conflict, turn.running_text});
    }
    // No turn runs: only brief readers hold the conversation.
    auto chat_locking = session->conversation_lock().lock();
    auto chat = co_await std::move(chat_locking);
    if (turn.check) {
      if (auto ok = turn.check(turn.started); !ok) co_return std::unexpected(ok.error());
    }
    if (auto claimed = session->input_ids().claim(turn.turn_id); !claimed) co_return std::unexpected(claimed.error());
    if (!host.runtime) co_return std::unexpected(v1::Error{v1::ErrorCode::Internal, "This server cannot run turns"});
    session->suggestion().invalidate();
    std::lock_guard lock(state.mu_);
    WorkContext context{.session = session,
                        .chat = nullptr,
                        .turn_id = turn.turn_id,
                        .cancel = CancelToken(),
                        .shells = state.begin_shells(*session),
                        .host = host};
    turn.started.thread_id = session->thread_id();
    turn.started.turn_id = turn.turn_id;
    turn.started.created_at_unix_ms = static_cast<uint64_t>(dovek_formats::Timestamp::now().unix_ms());
    auto running = std::make_unique<TurnState::Running>();
    running->turn_id = turn.turn_id;
    running->cancel = context.cancel;
    running->task = dovek_async::spawn(host.runtime->executor(), task(std::move(context), std::move(chat),
                                                                      std::move(turn.started), std::move(turn.work)));
    state.running_ = std::move(running);
    co_return v1::TurnStartResponse{.turn_id = turn.turn_id};
  }
};

dovek_async::Async<std::expected<v1::TurnStartResponse, v1::Error>> begin_work_turn(
    std::shared_ptr<const LiveSession> session, TurnHost host, WorkTurn turn) {
  return WorkStarter::begin(std::move(session), std::move(host), std::move(turn));
}

}  // namespace dovek_app_server::live
