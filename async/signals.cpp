#include "async/signals.h"

#include <boost/asio/signal_set.hpp>
#include <memory>

#include "async/asio.h"

namespace dovek_async {

Async<void> wait_signal(int signo) {
  asio::signal_set signals(co_await asio::this_coro::executor, signo);
  co_await signals.async_wait(asio::use_awaitable);
}

void on_signal(Executor ex, int signo, std::function<void()> f) {
  // The set stays alive through its own pending wait, and goes with it.
  auto signals = std::make_shared<asio::signal_set>(std::move(ex), signo);
  signals->async_wait([signals, f = std::move(f)](const boost::system::error_code& ec, int) {
    if (!ec) f();
  });
}

}  // namespace dovek_async
