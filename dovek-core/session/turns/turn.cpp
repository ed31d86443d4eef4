#include "dovek-core/session/turns/turn.h"

#include "async/task.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/stream/stream_loop.h"
#include "dovek-telemetry/context.h"

namespace dovek_core::session::turn {

namespace {

using Result = std::expected<void, DovekError>;

Result settle_run(ChatSession& session, const TurnContext& turn, Result result, const stream_loop::LoopReport& report,
                  uint64_t compactions) {
  const auto& cancel = turn.cancel;
  if (result) {
    session.retain_stream_diagnostic(report.diagnostic);
    session.finish_goal_turn(cancel.is_cancelled(), /*error=*/nullptr);
    return {};
  }

  DovekError error = std::move(result.error());
  session.turn_kept_output = report.produced_output || session.compaction_count != compactions;
  if (!session.turn_kept_output) session.rollback_user();
  session.retain_stream_diagnostic(report.diagnostic);
  if (error.is<DovekError::TokenExpired>()) return std::unexpected(std::move(error));
  if (session.turn_kept_output) {
    session.finish_goal_turn(cancel.is_cancelled(), &error);
    return std::unexpected(std::move(error));
  }
  if (cancel.is_cancelled()) {
    session.finish_goal_turn(/*cancelled=*/true, /*error=*/nullptr);
    return {};
  }
  session.finish_goal_turn(/*cancelled=*/false, &error);
  return std::unexpected(std::move(error));
}

// On the turn's thread. The turn's telemetry context holds there for the whole turn.
dovek_async::Async<Result> run_here(const TurnContext& turn, std::optional<dovek_telemetry::SpanContext> span) {
  dovek_telemetry::context::Scope in_turn(span);
  auto& session = *turn.session;
  session.turn_kept_output = false;
  session.begin_turn_result();
  if (turn.cancel.is_cancelled()) co_return Result();

  const auto* notification = std::get_if<input::InputOrigin::TaskNotification>(&turn.input.origin.value);
  session.turn_plan_mode =
      session.plan_mode || (notification && notification->kind == dovek_session_store::format::TaskKind::Megaplan);
  if (turn.input.is_goal_continuation()) session.goal_turn_started = std::chrono::steady_clock::now();
  else session.goal_turn_started.reset();
  session.goal_turn_tokens = 0;
  session.append_user_message(turn.input);
  uint64_t compactions = session.compaction_count;

  stream_loop::LoopReport report;
  auto result = co_await stream_loop::run_stream_loop(turn, report);
  co_return settle_run(session, turn, std::move(result), report, compactions);
}

dovek_async::Async<Result> resume_here(const TurnContext& turn, std::optional<dovek_telemetry::SpanContext> span) {
  dovek_telemetry::context::Scope in_turn(span);
  auto& session = *turn.session;
  session.turn_kept_output = false;
  if (turn.cancel.is_cancelled()) co_return Result();
  stream_loop::LoopReport report;
  auto result = co_await stream_loop::run_stream_loop(turn, report);
  // The input was committed before; whatever this run adds stays with it.
  session.turn_kept_output = true;
  session.retain_stream_diagnostic(report.diagnostic);
  if (result) {
    session.finish_goal_turn(turn.cancel.is_cancelled(), /*error=*/nullptr);
    co_return Result();
  }
  if (result.error().is<DovekError::TokenExpired>()) co_return result;
  session.finish_goal_turn(turn.cancel.is_cancelled(), &result.error());
  co_return result;
}

std::optional<dovek_telemetry::SpanContext> current_span() {
  if (const auto* current = dovek_telemetry::context::current_turn()) return *current;
  return std::nullopt;
}

// An aborted host task stops the turn and waits for its thread to end, since that thread still
// uses the host's session.
std::function<void()> stop_on_abort(const TurnContext& turn) {
  return [cancel = turn.cancel] { cancel.cancel(); };
}

}  // namespace

dovek_async::Async<Result> run_turn(const TurnContext& turn) {
  auto on_thread = dovek_async::run_on_own_thread(run_here(turn, current_span()), stop_on_abort(turn));
  co_return co_await std::move(on_thread);
}

dovek_async::Async<Result> resume_turn(const TurnContext& turn) {
  auto on_thread = dovek_async::run_on_own_thread(resume_here(turn, current_span()), stop_on_abort(turn));
  co_return co_await std::move(on_thread);
}

}  // namespace dovek_core::session::turn
