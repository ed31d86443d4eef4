#pragma once

// What a turn runs on besides its session: the executors of its tasks, and the waits and
// deadlines that tests shorten.

#include <chrono>
#include <functional>

#include "dovek-core/gateway/chat/retry_open.h"
#include "dovek-core/session/budget/capacity.h"
#include "dovek-core/session/stream/stream_read.h"

namespace dovek_async {
class Runtime;
}  // namespace dovek_async

namespace dovek_core::session::engine {

struct EngineOptions {
  // Tool calls, turn input sources and the turn's deadline timers run on its executor,
  // file-system searches on its blocking pool. Owned by the host; must outlive the turn.
  dovek_async::Runtime* runtime = nullptr;
  stream_read::Windows windows;  // inactivity of a model response
  std::chrono::milliseconds open_deadline{std::chrono::seconds(300)};
  std::chrono::milliseconds flush_period{80};  // live tool progress
  // Replaces the back-off waits of stream openings (empty: real waits).
  gateway::chat::retry_open::Sleep open_sleep;
  // Replaces the wait before a stream retry; true when the turn was cancelled first.
  std::function<bool(std::chrono::milliseconds)> retry_wait;
  capacity::ModelListFetch model_list;  // empty: the gateway's
  // Paces the reads of the turns' model streams; empty: each read follows the last at once.
  gateway::chat::ReadPace read_pace;
  // A paced read's text goes on as the deltas the gateway sent, not as one.
  bool keep_paced_deltas = false;
};

}  // namespace dovek_core::session::engine
