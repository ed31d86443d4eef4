#pragma once

// The model side of a turn: request, stream, commit, tool batch, steering input, and again,
// until the model answers without tools and nothing more is waiting.

#include <expected>
#include <memory>
#include <optional>

#include "dovek-core/error.h"
#include "dovek-core/session/engine_options.h"
#include "dovek-core/session/stream/stream_failure.h"
#include "dovek-core/session/turns/turn_events.h"
#include "execution-contracts/cancel.h"
#include "execution-contracts/dispatch.h"

namespace dovek_core::session {
class ChatSession;
}  // namespace dovek_core::session

namespace dovek_core::session::stream_loop {

// One response's report of the speed the gateway served it at: a changed speed is recorded and
// persisted with the session's usage; the first standard answer to a fast request in a turn
// (`fallback_marked` is the turn's flag) is marked; the status goes to the turn's sink.
void emit_stream_status(ChatSession& session, dovek_config::model_options::Speed effective, bool& fallback_marked,
                        turn_events::TurnSink& sink);

// Success also when the turn was cancelled. `produced_output` is set once the model produced
// anything (or the history was compacted); `diagnostic` holds the last failed stream's.
[[nodiscard]] std::expected<void, DovekError> run_stream_loop(
    ChatSession& session, const dovek_execution_contracts::cancel::CancelToken& cancel,
    const std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch>& dispatch,
    turn_events::TurnSink& sink, bool plan_mode, bool& produced_output,
    std::optional<stream_failure::StreamDiagnostic>& diagnostic, const engine::EngineOptions& options);

}  // namespace dovek_core::session::stream_loop
