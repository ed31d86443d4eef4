#pragma once

// One call of a tool batch as a task of its own: its approval, its share of the batch's lock,
// the dispatch, its events and its span.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "dovek-core/session/tools/tool_event_channel.h"
#include "dovek-core/session/tools/tool_loop/image_policy.h"
#include "dovek-core/session/turns/turn_events.h"
#include "dovek-telemetry/tool.h"
#include "execution-contracts/cancel.h"
#include "execution-contracts/dispatch.h"
#include "execution-contracts/outcome.h"
#include "mirel-core/completion/message.h"

namespace dovek_core::session::tool_call_task {

using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::dispatch::ToolDispatch;
using dovek_execution_contracts::outcome::ToolOutcome;
using mirel_core::completion::message::ToolCall;
using turn_events::OwnedTurnEvent;
using CallSpan = dovek_telemetry::tool::ToolCall;

// The refusal of a call that Plan mode does not allow.
std::string plan_mode_refusal(std::string_view name);

// Fair: requests are served in the order they were made; readers side by side, a writer alone.
class BatchLock;
std::shared_ptr<BatchLock> make_batch_lock();

struct CallInputs {
  ToolCall call;
  std::shared_ptr<const ToolDispatch> dispatch;
  CancelToken cancel;
  bool plan_mode = false;
  bool allowed = true;
  bool exclusive = false;
  tool_loop::ToolImagePolicy policy;
  std::shared_ptr<BatchLock> lock;
  std::chrono::milliseconds flush_period{80};
  std::optional<CallSpan> span;
};

struct CallResult {
  ToolOutcome outcome;
  std::vector<OwnedTurnEvent> events;
};

// The call's task: lock, run, and a panic turned into an outcome. Events go to `live` when the
// batch has a live channel, else into the result; the last call to finish closes the channel.
[[nodiscard]] dovek_async::Async<CallResult> run_call_task(CallInputs in,
                                                           std::shared_ptr<tool_calls::ToolEventChannel> live,
                                                           std::shared_ptr<std::atomic<size_t>> active);

}  // namespace dovek_core::session::tool_call_task
