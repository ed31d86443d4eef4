#include "dovek-core/session/turns/turn.h"

#include "async/awaitable.h"
#include "async/race.h"
#include "async/shielded.h"
#include "async/task.h"
#include "dovek-core/session/blocking.h"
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

dovek_async::Async<Result> run_here(const TurnContext& turn) {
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
  // The input's append does not compact.
  uint64_t compactions = session.compaction_count;

  // Run once, for the first input whose record is written: the turn's own, else a steered one.
  std::function<void()> input_recorded = turn.input_recorded;
  stream_loop::LoopReport report{.input_recorded = &input_recorded};
  // The input is appended in the pool's job that prepares the first request.
  auto result = co_await stream_loop::run_stream_loop(turn, report, [&] {
    if (session.append_user_message(turn.input) && input_recorded) std::exchange(input_recorded, nullptr)();
  });
  // A turn that ended well with no diagnostic to keep and no goal to account for writes nothing as
  // it settles: it goes on at once rather than through the pool's queue.
  if (result && !report.diagnostic && !session.goal_turn_started)
    co_return settle_run(session, turn, std::move(result), report, compactions);
  auto settling = blocking::run_in_turn(
      *turn.options->runtime, [&] { return settle_run(session, turn, std::move(result), report, compactions); });
  co_return co_await std::move(settling);
}

dovek_async::Async<Result> resume_here(const TurnContext& turn) {
  auto& session = *turn.session;
  session.turn_kept_output = false;
  if (turn.cancel.is_cancelled()) co_return Result();
  stream_loop::LoopReport report;
  auto result = co_await stream_loop::run_stream_loop(turn, report);
  // The input was committed before; whatever this run adds stays with it.
  session.turn_kept_output = true;
  // A refused token leaves the goal's accounting to the run with the renewed one.
  const bool refused = !result && result.error().is<DovekError::TokenExpired>();
  if (refused && !report.diagnostic) co_return result;
  auto finishing = blocking::run_in_turn(*turn.options->runtime, [&] {
    session.retain_stream_diagnostic(report.diagnostic);
    if (!refused) session.finish_goal_turn(turn.cancel.is_cancelled(), result ? nullptr : &result.error());
  });
  co_await std::move(finishing);
  co_return result;
}

std::optional<dovek_telemetry::SpanContext> current_span() {
  if (const auto* current = dovek_telemetry::context::current_turn()) return *current;
  return std::nullopt;
}

// The turn runs on its caller's loop: its model stream is awaited there and its blocking steps go
// to the blocking pool. The turn's telemetry context holds across its suspensions. An aborted host
// task stops the turn through its token and waits for it to settle, since it uses the host's
// session.
dovek_async::Async<Result> in_context(std::optional<dovek_telemetry::SpanContext> span,
                                      dovek_async::Async<Result> body) {
  std::optional<Result> out;
  auto op = dovek_telemetry::context::in_turn(std::move(span), dovek_async::into(std::move(body), out));
  co_await std::move(op);
  co_return std::move(*out);
}

dovek_async::Async<Result> on_callers_loop(const TurnContext& turn, dovek_async::Async<Result> body) {
  auto op = dovek_async::run_shielded(in_context(current_span(), std::move(body)),
                                      [cancel = turn.cancel] { cancel.cancel(); });
  co_return co_await std::move(op);
}

}  // namespace

dovek_async::Async<Result> run_turn(const TurnContext& turn) { return on_callers_loop(turn, run_here(turn)); }

dovek_async::Async<Result> resume_turn(const TurnContext& turn) { return on_callers_loop(turn, resume_here(turn)); }

}  // namespace dovek_core::session::turn
