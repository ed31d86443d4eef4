#include "async/channel.h"

#include <atomic>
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
  // Set by finish: the channel is closed once it is empty. Asio's close drops what is buffered,
  // so it waits for the receiver to take the last item.
  std::atomic<bool> finishing{false};

  // Whoever saw the flag set, or took an item after it was set, checks once more; so the
  // last of them closes an empty finished channel, whichever order they ran in.
  void close_if_drained() {
    if (finishing.load() && !channel.ready()) channel.close();
  }
};

QueueCore::QueueCore(Executor ex, size_t capacity) : impl_(std::make_unique<Impl>(std::move(ex), capacity)) {}
QueueCore::~QueueCore() = default;

Async<bool> QueueCore::send(std::unique_ptr<QueueBox> box) {
  if (impl_->finishing.load()) co_return false;
  boost::system::error_code ec;
  auto op = impl_->channel.async_send(boost::system::error_code{}, std::move(box),
                                      asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(op);
  co_return !ec;
}

TrySend QueueCore::try_send(std::unique_ptr<QueueBox>& box) {
  if (impl_->finishing.load()) return TrySend::Closed;
  // Asio takes the payload only when it sends it.
  if (impl_->channel.try_send(boost::system::error_code{}, std::move(box))) return TrySend::Sent;
  return impl_->channel.is_open() ? TrySend::Full : TrySend::Closed;
}

Async<std::unique_ptr<QueueBox>> QueueCore::receive() {
  boost::system::error_code ec;
  auto op = impl_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  auto box = co_await std::move(op);
  if (ec) co_return nullptr;
  impl_->close_if_drained();
  co_return box;
}

std::unique_ptr<QueueBox> QueueCore::try_receive() {
  std::unique_ptr<QueueBox> out;
  impl_->channel.try_receive([&](boost::system::error_code, std::unique_ptr<QueueBox> box) { out = std::move(box); });
  if (out) impl_->close_if_drained();
  return out;
}

void QueueCore::finish() {
  impl_->finishing.store(true);
  impl_->close_if_drained();
}

void QueueCore::close() {
  impl_->finishing.store(true);
  impl_->channel.close();
}

}  // namespace detail

}  // namespace dovek_async
