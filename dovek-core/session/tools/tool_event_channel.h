#pragma once

// The live channel of a tool batch: bounded, thread-safe, items in the order they were sent.
// A compiled type over the runtime's queue.

#include <cstddef>
#include <memory>
#include <optional>

#include "async/fwd.h"
#include "dovek-core/session/turns/turn_events.h"

namespace dovek_core::session::tool_calls {

class ToolEventChannel {
 public:
  // An item is an event, or none: the mark that the last call is done.
  using Item = std::optional<turn_events::OwnedTurnEvent>;

  ToolEventChannel(dovek_async::Executor ex, size_t capacity);
  ~ToolEventChannel();
  ToolEventChannel(const ToolEventChannel&) = delete;
  ToolEventChannel& operator=(const ToolEventChannel&) = delete;

  // Waits for room; false when the item could not be sent.
  dovek_async::Async<bool> send(Item item);
  // The next event; none at the done mark or when the channel fails.
  dovek_async::Async<Item> receive();
  // Takes one waiting item into `out` without waiting; false when none is waiting.
  bool try_receive(Item& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovek_core::session::tool_calls
