#include "async/fd_wait.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <vector>

#include "async/asio.h"
#include "async/channel.h"
#include "async/waiters.h"

namespace dovek_async {

namespace {

// What the handlers write: they may run after the wait is over, so they own nothing of it.
struct Marks {
  std::vector<std::pair<bool, bool>> ready;  // readable, writable per descriptor
};

}  // namespace

Async<void> wait_fds(std::span<FdWait> fds, std::optional<std::chrono::steady_clock::time_point> deadline,
                     Waiters* interrupt) {
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wakeup>(ex);
  auto marks = std::make_shared<Marks>();
  marks->ready.resize(fds.size());
  Subscription woken;
  if (interrupt) woken = wake_on_next(*interrupt, ex, wake);
  if (deadline) wake->notify_at(*deadline);

  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> watched;
  // Watched descriptors are handed back, never closed, however the wait ends.
  struct Release {
    std::vector<std::unique_ptr<asio::posix::stream_descriptor>>& list;
    ~Release() {
      for (auto& d : list) d->release();
    }
  } release{watched};
  for (size_t i = 0; i < fds.size(); ++i) {
    if (!fds[i].read && !fds[i].write) continue;
    auto& d = watched.emplace_back(std::make_unique<asio::posix::stream_descriptor>(ex));
    boost::system::error_code ec;
    d->assign(fds[i].fd, ec);
    if (ec) {
      d.reset(new asio::posix::stream_descriptor(ex));
      marks->ready[i] = {fds[i].read, fds[i].write};
      wake->notify();
      continue;
    }
    auto arm = [&](asio::posix::stream_descriptor::wait_type type, bool readable) {
      d->async_wait(type, [marks, wake_weak = std::weak_ptr(wake), i, readable](const boost::system::error_code& e) {
        if (e == asio::error::operation_aborted) return;
        (readable ? marks->ready[i].first : marks->ready[i].second) = true;
        if (auto w = wake_weak.lock()) w->notify();
      });
    };
    if (fds[i].read) arm(asio::posix::stream_descriptor::wait_read, true);
    if (fds[i].write) arm(asio::posix::stream_descriptor::wait_write, false);
  }
  auto waiting = wake->wait();
  co_await std::move(waiting);
  for (size_t i = 0; i < fds.size(); ++i) {
    fds[i].readable = marks->ready[i].first;
    fds[i].writable = marks->ready[i].second;
  }
}

}  // namespace dovek_async
