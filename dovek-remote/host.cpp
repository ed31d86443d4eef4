#include "dovek-remote/host.h"

#include <algorithm>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/waiters.h"
#include "log/log.h"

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

const std::shared_ptr<dovek_async::Waiters>& StopSignal::waiters() const { return cell_->waiters; }

dovek_async::Async<void> StopSignal::wait() const {
  auto cell = cell_;
  auto op = dovek_async::wait_until(cell->waiters, [cell] { return cell->fired.load(); });
  co_await std::move(op);
}

Sleep real_sleep() {
  return [](std::chrono::steady_clock::duration d) { return dovek_async::sleep_for(d); };
}

dovek_async::Async<std::expected<Retry, Error>> wait_to_retry(Error error, Backoff& backoff, StopSignal stop,
                                                              Sleep sleep) {
  if (error.kind() != Error::Kind::Unavailable) co_return std::unexpected(std::move(error));
  dovek_log::warn("dovek_remote::host", "the relay is unreachable; retrying", {{"error", error.to_string()}});
  auto race = dovek_async::first_of(sleep(backoff.take()), stop.wait());
  const size_t first = co_await std::move(race);
  co_return first == 0 ? Retry::Waited : Retry::Stopped;
}

}  // namespace dovek_remote::host
