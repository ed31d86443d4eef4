#include "dovek-core/session/turns/steering.h"

#include <utility>

#include "async/loop.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-core/session/blocking.h"
#include "dovek-core/session/chat_session.h"

namespace dovek_core::session::steering {

namespace {

// The loop of the runtime that the turn is on, else the runtime's next loop. A turn on one of the
// runtime's loops keeps its source's work there: on another loop each look at the source would
// wait twice for a loop that may be busy streaming other sessions.
dovek_async::Executor runtime_executor(dovek_async::Runtime& runtime) {
  if (auto here = dovek_async::current_loop()) {
    for (size_t i = 0; i < runtime.loop_count(); ++i)
      if (runtime.loop(i) == *here) return here->executor();
  }
  return runtime.executor();
}

// The source's work is the host's: it runs on the runtime, whatever thread the turn is on.
template <class T>
dovek_async::Async<T> on_runtime(dovek_async::Runtime& runtime, dovek_async::Async<T> op) {
  auto task = dovek_async::spawn(runtime_executor(runtime), std::move(op));
  auto joined = task.join();
  co_return co_await std::move(joined);
}

dovek_async::Async<void> on_runtime(dovek_async::Runtime& runtime, dovek_async::Async<void> op) {
  auto task = dovek_async::spawn(runtime_executor(runtime), std::move(op));
  auto joined = task.join();
  co_await std::move(joined);
}

}  // namespace

dovek_async::Async<std::expected<bool, DovekError>> take_steering_input(
    ChatSession& session, const dovek_execution_contracts::cancel::CancelToken& cancel, dovek_async::Runtime& runtime,
    std::function<void()>* input_recorded) {
  auto source = session.turn_input;
  if (cancel.is_cancelled() || !source) co_return false;
  auto next = co_await on_runtime(runtime, source->next_input(session, cancel));
  if (!next) co_return std::unexpected(std::move(next.error()));
  if (!*next) co_return false;
  UserInput input = std::move(**next);
  // Cancellation wins over input that arrived meanwhile: it goes back unused.
  if (cancel.is_cancelled()) {
    co_await on_runtime(runtime, source->finished(session, std::move(input), /*committed=*/false));
    co_return false;
  }
  size_t before = session.history.size();
  auto appending = blocking::run_in_turn(runtime, [&session, &input] { return session.append_user_message(input); });
  if (co_await std::move(appending) && input_recorded && *input_recorded) std::exchange(*input_recorded, nullptr)();
  session.pending_steering = ChatSession::PendingSteering{std::move(input), before, session.compaction_count};
  source->committed(before);
  co_return true;
}

dovek_async::Async<void> rollback_uncommitted(ChatSession& session, dovek_async::Runtime& runtime) {
  if (!session.pending_steering) co_return;
  auto pending = std::move(*session.pending_steering);
  session.pending_steering.reset();
  bool committed =
      session.compaction_count != pending.compactions_after || session.history.size() > pending.history_before + 1;
  if (!committed && session.history.size() == pending.history_before + 1) {
    auto rolling = blocking::run_in_turn(runtime, [&session] { session.rollback_user(); });
    co_await std::move(rolling);
    session.turn_user_appended = true;
  }
  if (auto source = session.turn_input)
    co_await on_runtime(runtime, source->finished(session, std::move(pending.input), committed));
}

}  // namespace dovek_core::session::steering
