#pragma once

// One turn of a conversation, from the admitted input until the engine is done with it: the
// entry point every host starts its turns through.
//
// A turn is a coroutine on its host's loop: the gateway's stream is awaited there (libcurl's
// sockets and timer on the loop), and its blocking steps (transcript writes, compaction, capacity
// look-ups) run on the blocking pool while it waits. Neither an idle session nor a running turn
// holds a thread of its own.

#include <expected>
#include <functional>
#include <memory>

#include "async/fwd.h"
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

// One turn as its host assembles it, once, and hands it to the engine. The session, sink and
// options are the host's and outlive the turn; the session is the turn's alone while it runs.
struct TurnContext {
  ChatSession* session = nullptr;
  UserInput input;
  std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch> dispatch;
  turn_events::TurnSink* sink = nullptr;
  dovek_execution_contracts::cancel::CancelToken cancel;
  const engine::EngineOptions* options = nullptr;
  // Called once a fresh turn's input is in the transcript, on the blocking pool: what must follow
  // a recorded input (a session's title) starts there, and never for an input that was not
  // written or not appended at all. When the turn's input was not written, it is called instead
  // once the record of an input steered into the turn is, on the turn's loop.
  std::function<void()> input_recorded;
};

// Appends the context's input, runs the model rounds, and settles the turn: a failure before any
// kept output withdraws the input again, and a cancelled turn reports success unless its error is
// an expired token. After a failure `session.turn_kept_output` tells whether output stayed. The
// context is left as it was, so that the host may run it again.
//
// Await it from a task on a loop of `options.runtime`; the turn runs there until it ends.
[[nodiscard]] dovek_async::Async<std::expected<void, DovekError>> run_turn(const TurnContext& turn);

// Goes on with a turn that failed after its input was committed (`session.turn_kept_output`),
// without appending the input again: clears that report, runs the model rounds on the history
// as it stands and settles the goal turn. An expired token again is returned before the goal
// turn is settled, so that the caller decides. Cancelled before it starts: success, no rounds.
[[nodiscard]] dovek_async::Async<std::expected<void, DovekError>> resume_turn(const TurnContext& turn);

}  // namespace dovek_core::session::turn
