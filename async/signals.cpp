#include "async/signals.h"

#include <signal.h>

#include <atomic>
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

Async<void> on_each_signal(int signo, std::function<void()> f) {
  asio::signal_set signals(co_await asio::this_coro::executor, signo);
  while (true) {
    co_await signals.async_wait(asio::use_awaitable);
    f();
  }
}

namespace {

// The runtime's end cancels the set's wait on its loop, so that the loop has nothing left to run.
auto cancel_on_loop(Executor ex, const std::shared_ptr<asio::signal_set>& signals) {
  std::weak_ptr<asio::signal_set> weak = signals;
  return [weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) {
        boost::system::error_code ignored;
        s->cancel(ignored);
      }
    });
  };
}

}  // namespace

void on_signal(Executor ex, int signo, std::function<void()> f) {
  // The set stays alive through its own pending wait, and goes with it; the runtime's end
  // cancels the wait, so that its loop has nothing left to run.
  auto runtime = detail::state_of(ex);
  auto signals = std::make_shared<asio::signal_set>(ex, signo);
  auto cancel = cancel_on_loop(ex, signals);
  uint64_t root = runtime ? runtime->add_root(cancel) : 0;
  signals->async_wait([signals, runtime, root, f = std::move(f)](const boost::system::error_code& ec, int) {
    if (runtime) runtime->remove_root(root);
    if (!ec) f();
  });
  if (runtime && root == 0) cancel();
}

namespace {

using SignalWork = void (*)(int);
constinit std::atomic<SignalWork> again_work{nullptr};

void on_again(int signo) {
  if (auto work = again_work.load()) work(signo);
}

// Holds the set (and so Asio's registration of its signals, whose last removal puts their default
// action back) until the runtime's end; a delivery Asio still took goes to `again`.
void hold_until_end(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<detail::RuntimeState> runtime,
                    uint64_t root) {
  auto& set = *signals;
  set.async_wait([signals = std::move(signals), runtime = std::move(runtime), root](const boost::system::error_code& ec,
                                                                                    int signo) mutable {
    if (!ec) {
      on_again(signo);
      hold_until_end(std::move(signals), std::move(runtime), root);
      return;
    }
    if (runtime) runtime->remove_root(root);
  });
}

}  // namespace

void on_signals_then(Executor ex, std::vector<int> signos, std::function<void(int)> first, void (*again)(int)) {
  again_work.store(again);
  auto runtime = detail::state_of(ex);
  auto signals = std::make_shared<asio::signal_set>(ex);
  for (int signo : signos) signals->add(signo);
  auto cancel = cancel_on_loop(ex, signals);
  uint64_t root = runtime ? runtime->add_root(cancel) : 0;
  signals->async_wait([signals, runtime, root, signos = std::move(signos), first = std::move(first)](
                          const boost::system::error_code& ec, int signo) mutable {
    if (ec) {
      if (runtime) runtime->remove_root(root);
      return;
    }
    // The handler takes over from Asio's while the set still holds the signals, so that nothing
    // puts their default action back in between.
    struct sigaction handler {};
    handler.sa_handler = on_again;
    handler.sa_flags = SA_RESTART;
    ::sigemptyset(&handler.sa_mask);
    for (int s : signos) ::sigaddset(&handler.sa_mask, s);
    for (int s : signos) (void)::sigaction(s, &handler, nullptr);
    first(signo);
    hold_until_end(std::move(signals), std::move(runtime), root);
  });
  if (runtime && root == 0) cancel();
}

}  // namespace dovek_async
