#include "async/signals.h"

#include <boost/asio/signal_set.hpp>
#include <memory>

#include "async/asio.h"
#include "async/runtime_state.h"

namespace dovek_async {

Async<void> wait_signal(int signo) {
  asio::signal_set signals(co_await asio::this_coro::executor, signo);
  co_await signals.async_wait(asio::use_awaitable);
}

Async<void> wait_signals(std::vector<int> signos) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  for (int signo : signos) signals.add(signo);
  co_await signals.async_wait(asio::use_awaitable);
}

void on_signal(Executor ex, int signo, std::function<void()> f) {
  // The set stays alive through its own pending wait, and goes with it; the runtime's end
  // cancels the wait, so that its loop has nothing left to run.
  auto runtime = detail::state_of(ex);
  auto signals = std::make_shared<asio::signal_set>(ex, signo);
  std::weak_ptr<asio::signal_set> weak = signals;
  auto cancel = [weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) {
        boost::system::error_code ignored;
        s->cancel(ignored);
      }
    });
  };
  uint64_t root = runtime ? runtime->add_root(cancel) : 0;
  signals->async_wait([signals, runtime, root, f = std::move(f)](const boost::system::error_code& ec, int) {
    if (runtime) runtime->remove_root(root);
    if (!ec) f();
  });
  if (runtime && root == 0) cancel();
}

}  // namespace dovek_async
