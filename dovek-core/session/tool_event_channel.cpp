/*
 * Carries items between coroutines over a bounded Boost.Asio concurrent channel, kept out of the
 * header behind Impl. The waiting calls report a channel error through their return value instead
 * of throwing.
 */
#include "dovek-core/session/tool_event_channel.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dovek_core::session::tool_calls {

struct ToolEventChannel::Impl {
  Impl(dovek_async::Executor ex, size_t capacity) : channel(std::move(ex), capacity) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Item)> channel;
};

ToolEventChannel::ToolEventChannel(dovek_async::Executor ex, size_t capacity)
    : impl_(std::make_unique<Impl>(std::move(ex), capacity)) {}

ToolEventChannel::~ToolEventChannel() = default;

dovek_async::Async<bool> ToolEventChannel::send(Item item) {
  // Redirecting the error into `ec` keeps the await from throwing; a failed send then comes back
  // as false.
  boost::system::error_code ec;
  auto op = impl_->channel.async_send(boost::system::error_code{}, std::move(item),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_await std::move(op);
  co_return !ec;
}

dovek_async::Async<ToolEventChannel::Item> ToolEventChannel::receive() {
  boost::system::error_code ec;
  auto op = impl_->channel.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  auto item = co_await std::move(op);
  // An error reads the same as an empty item, so a reader that stops on an empty item stops here
  // too.
  if (ec) co_return std::nullopt;
  co_return item;
}

bool ToolEventChannel::try_receive(Item& out) {
  // The handler runs inside this call, and `out` is left untouched when nothing was ready.
  return impl_->channel.try_receive([&](boost::system::error_code, Item item) { out = std::move(item); });
}

}  // namespace dovek_core::session::tool_calls
