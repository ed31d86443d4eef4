#include "dovek-remote/host.h"

#include "async/awaitable.h"
#include "async/waiters.h"

namespace dovek_remote::host {

struct StopSignal::Cell {
  std::atomic<bool> fired{false};
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
};

StopSignal::StopSignal() : cell_(std::make_shared<Cell>()) {}

void StopSignal::fire() const {
  cell_->fired.store(true);
  cell_->waiters->notify_all();
}

bool StopSignal::fired() const { return cell_->fired.load(); }

dovek_async::Async<void> StopSignal::wait() const {
  auto cell = cell_;
  auto op = dovek_async::wait_until(cell->waiters, [cell] { return cell->fired.load(); });
  co_await std::move(op);
}

}  // namespace dovek_remote::host
