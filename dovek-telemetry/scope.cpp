// Task-local telemetry context: a task runs on an executor that installs its frame around every
// handler it runs, so the value follows the task across suspensions and threads.

#include "async/awaitable.h"
#include "async/task_local.h"
#include "dovek-telemetry/context.h"

namespace dovek_telemetry::context {

std::shared_ptr<const void> frame_with(std::optional<SpanContext> turn, std::optional<Request> request, bool set_turn);
const void* swap_frame(const void* frame);

dovek_async::Async<void> in_turn(std::optional<SpanContext> turn, dovek_async::Async<void> body) {
  if (!turn) return body;
  return dovek_async::run_in_frame(frame_with(std::move(turn), /*request=*/std::nullopt, /*set_turn=*/true), swap_frame,
                                   std::move(body));
}

dovek_async::Async<void> in_request(std::optional<Request> request, dovek_async::Async<void> body) {
  if (!request) return body;
  return dovek_async::run_in_frame(frame_with(std::nullopt, std::move(request), false), swap_frame, std::move(body));
}

}  // namespace dovek_telemetry::context
