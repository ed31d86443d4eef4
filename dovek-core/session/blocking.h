#pragma once

// A turn's blocking steps (transcript writes, capacity look-ups, compaction) run on the runtime's
// blocking pool while the turn waits, so that its loop goes on with the other sessions; the step
// keeps the turn's telemetry context.

#include <type_traits>
#include <utility>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-telemetry/context.h"

namespace dovek_core::session::blocking {

template <class F>
dovek_async::Async<std::invoke_result_t<F>> run_in_turn(dovek_async::Runtime& runtime, F f) {
  return dovek_async::run_blocking(runtime.blocking_executor(),
                                   [carried = dovek_telemetry::context::current(), f = std::move(f)]() mutable {
                                     dovek_telemetry::context::Scope in_turn(carried);
                                     return f();
                                   });
}

}  // namespace dovek_core::session::blocking
