#pragma once

// Harness events written as one line each, so that tests compare tables of them.

#include <expected>
#include <functional>
#include <string>

#include "async/fwd.h"
#include "harness/error.h"
#include "harness/event.h"

namespace dovek_async {
class Wakeup;
}
namespace dovek_harness::transport {
class Rpc;
}

namespace dovek_harness::agent_testing {

std::string show(const event::Event& e);

// What a turn's events came to: how many text deltas, and the last event shown ("error <text>"
// when they ended in an error).
struct NudgedTurn {
  int deltas = 0;
  std::string last;
};

// Sends {"type":"go"} to the fake agent, then takes events with `next` until the turn finishes
// or fails, while another thread wakes `signal` all along, as turn starts and steers do.
NudgedTurn go_while_nudged(dovek_async::Executor ex, const transport::Rpc& rpc, dovek_async::Wakeup& signal,
                           const std::function<dovek_async::Async<std::expected<event::Event, Error>>()>& next);

}  // namespace dovek_harness::agent_testing
