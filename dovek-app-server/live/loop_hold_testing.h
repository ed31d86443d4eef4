#pragma once

// A loop hold taken and looked at from a test's own thread.

#include <optional>
#include <utility>

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-app-server/live/loop_hold.h"

namespace dovek_app_server::live::hold_testing {

inline dovek_async::Async<void> take(const LoopHold& hold, std::optional<LoopHold::Held>* out) {
  auto holding = hold.hold();
  out->emplace(co_await std::move(holding));
}

// `hold`, held once it is free.
inline LoopHold::Held hold_now(dovek_async::Executor ex, const LoopHold& hold) {
  std::optional<LoopHold::Held> out;
  dovek_async::spawn(std::move(ex), take(hold, &out)).wait();
  return std::move(*out);
}

inline dovek_async::Async<void> try_take(const LoopHold& hold, std::optional<LoopHold::Held>* out) {
  auto trying = hold.try_hold();
  *out = co_await std::move(trying);
}

// `hold`, held when nobody holds it now; none otherwise.
inline std::optional<LoopHold::Held> try_now(dovek_async::Executor ex, const LoopHold& hold) {
  std::optional<LoopHold::Held> out;
  dovek_async::spawn(std::move(ex), try_take(hold, &out)).wait();
  return out;
}

inline bool is_free(dovek_async::Executor ex, const LoopHold& hold) {
  return !dovek_async::spawn(std::move(ex), hold.held()).wait();
}

}  // namespace dovek_app_server::live::hold_testing
