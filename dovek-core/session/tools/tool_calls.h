#pragma once

// One model round's tool calls run as one batch: goal tools answered first by the conversation,
// every other call in a task of its own (exclusive calls alone), outcomes in call order.

#include <chrono>
#include <memory>
#include <vector>

#include "async/fwd.h"
#include "dovek-core/session/turns/turn_events.h"
#include "execution-contracts/cancel.h"
#include "execution-contracts/dispatch.h"
#include "execution-contracts/outcome.h"
#include "mirel-core/completion/message.h"

namespace dovek_async {
class Runtime;
}  // namespace dovek_async

namespace dovek_core::session {
class ChatSession;
}  // namespace dovek_core::session

namespace dovek_core::session::tool_calls {

using dovek_execution_contracts::outcome::ToolOutcome;
using mirel_core::completion::message::ToolCall;

inline constexpr size_t kLiveBatchChunks = 64;
inline constexpr size_t kLocalChunkCap = 256;
inline constexpr size_t kLocalByteCap = 65536;

struct BatchOptions {
  dovek_async::Runtime* runtime = nullptr;  // the calls' tasks run on its executor
  std::chrono::milliseconds flush_period{80};
};

// The largest image a tool outcome may carry for `model`.
uint64_t max_image_bytes(std::string_view model);

// Runs the batch and returns one outcome per call, in call order; never fails. The calls run as
// tasks of `options.runtime`, whichever executor awaits the batch.
[[nodiscard]] dovek_async::Async<std::vector<ToolOutcome>> run_tool_calls(
    const std::vector<ToolCall>& calls, ChatSession& session,
    std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch> dispatch,
    const dovek_execution_contracts::cancel::CancelToken& cancel, turn_events::TurnSink& sink, bool plan_mode,
    const BatchOptions& options);

}  // namespace dovek_core::session::tool_calls
