#include "async/channel.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "async/asio.h"

namespace dovek_async {

struct Wakeup::Impl {
  explicit Impl(Executor ex) : channel(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Wakeup::Wakeup(Executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}
Wakeup::~Wakeup() = default;

void Wakeup::notify() { impl_->channel.try_send(boost::system::error_code{}); }

Async<void> Wakeup::wait() { co_await impl_->channel.async_receive(asio::use_awaitable); }

namespace detail {

struct QueueCore::Impl {
  Impl(Executor ex, size_t capacity) : channel(std::move(ex), capacity) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::unique_ptr<QueueBox>)> channel;
};

QueueCore::QueueCore(Executor ex, size_t capacity) : impl_(std::make_unique<Impl>(std::move(ex), capacity)) {}
QueueCore::~QueueCore() = default;

Async<bool> QueueCore::send(std::unique_ptr<QueueBox> box) {
  boost::system::error_code ec;
  auto op = impl_->channel.async_send(boost::system::error_code{}, std::move(box),
                                      asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(op);
  co_return !ec;
}

Async<std::unique_ptr<QueueBox>> QueueCore::receive() {
  boost::system::error_code ec;
  auto op = impl_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  auto box = co_await std::move(op);
  if (ec) co_return nullptr;
  co_return box;
}

std::unique_ptr<QueueBox> QueueCore::try_receive() {
  std::unique_ptr<QueueBox> out;
  impl_->channel.try_receive([&](boost::system::error_code, std::unique_ptr<QueueBox> box) { out = std::move(box); });
  return out;
}

}  // namespace detail

}  // namespace dovek_async
