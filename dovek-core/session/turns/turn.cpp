#include "dovek-core/session/turns/turn.h"

#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/stream/stream_loop.h"

namespace dovek_core::session::turn {

std::expected<void, DovekError> run_turn(
    ChatSession& session, UserInput input,
    std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch> dispatch, turn_events::TurnSink& sink,
    const dovek_execution_contracts::cancel::CancelToken& cancel, const engine::EngineOptions& options) {
  session.turn_kept_output = false;
  session.begin_turn_result();
  if (cancel.is_cancelled()) return {};

  const auto* notification = std::get_if<input::InputOrigin::TaskNotification>(&input.origin.value);
  bool plan_mode =
      session.plan_mode || (notification && notification->kind == dovek_session_store::format::TaskKind::Megaplan);
  session.turn_plan_mode = plan_mode;
  if (input.is_goal_continuation()) session.goal_turn_started = std::chrono::steady_clock::now();
  else session.goal_turn_started.reset();
  session.goal_turn_tokens = 0;
  session.append_user_message(std::move(input));
  uint64_t compactions = session.compaction_count;

  bool produced = false;
  std::optional<stream_failure::StreamDiagnostic> diagnostic;
  auto result = stream_loop::run_stream_loop(session, cancel, dispatch, sink, plan_mode, produced, diagnostic, options);
  dispatch.reset();
  if (result) {
    session.retain_stream_diagnostic(diagnostic);
    session.finish_goal_turn(cancel.is_cancelled(), /*error=*/nullptr);
    return {};
  }

  DovekError error = std::move(result.error());
  session.turn_kept_output = produced || session.compaction_count != compactions;
  if (!session.turn_kept_output) session.rollback_user();
  session.retain_stream_diagnostic(diagnostic);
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

std::expected<void, DovekError> resume_turn(
    ChatSession& session, std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch> dispatch,
    turn_events::TurnSink& sink, const dovek_execution_contracts::cancel::CancelToken& cancel,
    const engine::EngineOptions& options) {
  session.turn_kept_output = false;
  if (cancel.is_cancelled()) return {};
  bool produced = false;
  std::optional<stream_failure::StreamDiagnostic> diagnostic;
  auto result = stream_loop::run_stream_loop(session, cancel, dispatch, sink, session.turn_plan_mode, produced,
                                             diagnostic, options);
  dispatch.reset();
  // The input was committed before; whatever this run adds stays with it.
  session.turn_kept_output = true;
  session.retain_stream_diagnostic(diagnostic);
  if (result) {
    session.finish_goal_turn(cancel.is_cancelled(), /*error=*/nullptr);
    return {};
  }
  if (result.error().is<DovekError::TokenExpired>()) return result;
  session.finish_goal_turn(cancel.is_cancelled(), &result.error());
  return result;
}

}  // namespace dovek_core::session::turn
