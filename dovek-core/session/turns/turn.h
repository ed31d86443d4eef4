#pragma once

// One turn of a conversation, from the admitted input until the engine is done with it: the
// entry point every host starts its turns through.

#include <expected>
#include <memory>

#include "dovek-core/error.h"
#include "dovek-core/session/engine_options.h"
#include "dovek-core/session/turns/input.h"
#include "dovek-core/session/turns/turn_events.h"
#include "execution-contracts/cancel.h"
#include "execution-contracts/dispatch.h"

namespace dovek_core::session {
class ChatSession;
}  // namespace dovek_core::session

namespace dovek_core::session::turn {

// Appends `input`, runs the model rounds, and settles the turn: a failure before any kept output
// withdraws the input again, and a cancelled turn reports success unless its error is an
// expired token. After a failure `session.turn_kept_output` tells whether output stayed.
//
// Blocks the calling thread for the whole turn; call it from a thread that is not one of
// `options.executor`'s (the blocking pool, or a thread of its own).
[[nodiscard]] std::expected<void, DovekError> run_turn(
    ChatSession& session, UserInput input,
    std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch> dispatch, turn_events::TurnSink& sink,
    const dovek_execution_contracts::cancel::CancelToken& cancel, const engine::EngineOptions& options);

// Goes on with a turn that failed after its input was committed (`session.turn_kept_output`),
// without appending the input again: clears that report, runs the model rounds on the history
// as it stands and settles the goal turn. An expired token again is returned before the goal
// turn is settled, so that the caller decides. Cancelled before it starts: success, no rounds.
// Blocking, like run_turn.
[[nodiscard]] std::expected<void, DovekError> resume_turn(
    ChatSession& session, std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch> dispatch,
    turn_events::TurnSink& sink, const dovek_execution_contracts::cancel::CancelToken& cancel,
    const engine::EngineOptions& options);

}  // namespace dovek_core::session::turn
