/*
 * Wraps the runtime's queue behind a pointer, so that the header needs only forward declarations
 * of the async types.
 */
#include "dovek-core/session/tools/tool_event_channel.h"

#include "async/channel.h"

namespace dovek_core::session::tool_calls {

struct ToolEventChannel::Impl {
  Impl(dovek_async::Executor ex, size_t capacity) : queue(std::move(ex), capacity) {}
  dovek_async::Queue<Item> queue;
};

ToolEventChannel::ToolEventChannel(dovek_async::Executor ex, size_t capacity)
    : impl_(std::make_unique<Impl>(std::move(ex), capacity)) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
ToolEventChannel::~ToolEventChannel() = default;

dovek_async::Async<bool> ToolEventChannel::send(Item item) {
  auto op = impl_->queue.send(std::move(item));
  co_return co_await std::move(op);
}

dovek_async::Async<ToolEventChannel::Item> ToolEventChannel::receive() {
  auto op = impl_->queue.receive();
  auto item = co_await std::move(op);
  // Two layers of optional meet here: an empty outer one means the queue failed, an empty inner
  // one is the done mark. Callers see none for both.
  if (!item) co_return std::nullopt;
  co_return std::move(*item);
}

bool ToolEventChannel::try_receive(Item& out) { return impl_->queue.try_receive(out); }

}  // namespace dovek_core::session::tool_calls
