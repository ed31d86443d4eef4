/*
 * Posts jobs to the blocking executor out of line, so the header needs only a forward-declared
 * Runtime.
 */
#include "dovek-core/deferred_startup.h"

#include "async/awaitable.h"
#include "async/runtime.h"

namespace dovek_core::deferred_startup {

void post_blocking(dovek_async::Runtime& runtime, std::function<void()> job) {
  dovek_async::post(runtime.blocking_executor(), std::move(job));
}

}  // namespace dovek_core::deferred_startup
