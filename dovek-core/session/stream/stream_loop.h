#pragma once

// The model side of a turn: request, stream, commit, tool batch, steering input, and again,
// until the model answers without tools and nothing more is waiting.

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "async/fwd.h"
#include "dovek-core/error.h"
#include "dovek-core/session/engine_options.h"
#include "dovek-core/session/stream/stream_failure.h"
#include "dovek-core/session/turns/turn.h"
#include "dovek-core/session/turns/turn_events.h"

namespace dovek_core::session {
class ChatSession;
}  // namespace dovek_core::session

namespace dovek_core::session::stream_loop {

// One response's report of the speed the gateway served it at: a changed speed is recorded in the
// session's usage, and the result says that the usage record is to be written (the caller does,
// off its loop); the first standard answer to a fast request in a turn (`fallback_marked` is the
// turn's flag) is marked; the status goes to the turn's sink.
[[nodiscard]] bool emit_stream_status(ChatSession& session, dovek_config::model_options::Speed effective,
                                      bool& fallback_marked, turn_events::TurnSink& sink);

// What the loop leaves for its turn to settle: whether the model produced anything (or the history
// was compacted), and the last failed stream's diagnostic. The turn lends it the hook of a recorded
// input that has not run yet, which a steered input whose record is written runs.
struct LoopReport {
  bool produced_output = false;
  std::optional<stream_failure::StreamDiagnostic> diagnostic;
  std::function<void()>* input_recorded = nullptr;
};

// Success also when the turn was cancelled. In the turn's Plan mode (`turn_plan_mode`, set by the
// turn); runs on the turn's thread (turn.h). `first`, when given, is blocking work of the turn's
// own (its input's append) run on the pool just before the first request is prepared, in the same
// job: one wait for the pool, not two.
[[nodiscard]] dovek_async::Async<std::expected<void, DovekError>> run_stream_loop(const turn::TurnContext& turn,
                                                                                  LoopReport& report,
                                                                                  std::function<void()> first = {});

}  // namespace dovek_core::session::stream_loop
