#pragma once

// Reading one model response: the chunk events of an open stream, gathered into the answer and
// forwarded as they arrive, under the inactivity windows of a model request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-core/error.h"
#include "dovek-core/gateway/chat.h"
#include "dovek-core/gateway/chat/open_stream.h"
#include "dovek-core/session/stream/input_progress.h"
#include "dovek-core/session/stream/tool_call_assembly.h"
#include "execution-contracts/cancel.h"

namespace dovek_core::session::stream_read {

// Inactivity allowed before the first model activity of a stream, and after it.
struct Windows {
  std::chrono::milliseconds first_event{std::chrono::seconds(300)};
  std::chrono::milliseconds event{std::chrono::seconds(60)};
  // No inactivity limit at all (a compaction's summary, which only the stream's own limits bound).
  bool unlimited = false;
  // Whether a stream that ends before its completion marker was cut off; a compaction's summary
  // is whatever arrived.
  bool marker_required = true;
};

// What one response gathered.
struct Response {
  std::string text;
  std::vector<gateway::chat::ChatChunkEvent::ReasoningMeta> reasoning;
  convert::PartialToolCalls calls;
  uint32_t argument_fragments = 0;
  input_progress::InputProgress progress;
  bool progress_sent = false;
  bool received_any_event = false;
  bool model_activity = false;
  bool visible_output = false;
  bool completion_marker = false;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

// Where the events go as they arrive; empty members drop them.
struct Sink {
  // Every event read while the turn is not cancelled, before it is handled.
  std::function<void(const gateway::chat::ChatChunkEvent&)> event;
  std::function<void(std::string_view)> text;
  std::function<void(std::string_view)> reasoning;
  std::function<void()> reasoning_meta;
  std::function<void(const input_progress::ToolInputProgress&)> tool_input_progress;
  std::function<void(const gateway::chat::ChatChunkEvent::Usage&)> usage;
  std::function<void(const gateway::chat::FinishEvent&)> finish;
};

// Reads until the stream ends, fails, goes silent past its window, or the turn is cancelled
// (which is not an error). A silent stream after its completion marker ends cleanly. The window's
// timer runs on `timers` (the runtime's executor). Awaited on the caller's loop, which holds no
// thread while the stream is silent; `stream`, `response`, `cancel` and `sink` outlive it.
[[nodiscard]] dovek_async::Async<std::optional<DovekError>> read_response_async(
    gateway::chat::open_stream::ChatStream& stream, Response& response,
    const dovek_execution_contracts::cancel::CancelToken& cancel, const Sink& sink, dovek_async::Executor timers,
    Windows windows = {}, bool tool_followup = false);

// The same on a plain thread, which it blocks while it reads.
[[nodiscard]] std::optional<DovekError> read_response(gateway::chat::open_stream::ChatStream& stream,
                                                      Response& response,
                                                      const dovek_execution_contracts::cancel::CancelToken& cancel,
                                                      const Sink& sink, dovek_async::Executor timers,
                                                      const Windows& windows = {}, bool tool_followup = false);

}  // namespace dovek_core::session::stream_read
