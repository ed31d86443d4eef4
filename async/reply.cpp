/*
 * Keeps both ends' state under one mutex; the sender's leaving wakes the receiver's waits, which
 * then check that state again.
 */
#include "async/reply.h"

#include "async/race.h"
#include "async/waiters.h"

namespace dovek_async::detail {

ReplyCore::ReplyCore() : waiters(std::make_shared<Waiters>()) {}

void ReplyCore::sender_left() {
  {
    std::lock_guard lock(mu);
    sender_gone = true;
  }
  waiters->notify_all();
}

void ReplyCore::receiver_left() {
  std::lock_guard lock(mu);
  receiver_gone = true;
}

bool ReplyCore::closed() {
  std::lock_guard lock(mu);
  return receiver_gone;
}

bool ReplyCore::settled() {
  std::lock_guard lock(mu);
  return answered || sender_gone;
}

Async<void> ReplyCore::wait_settled() {
  // The predicate holds a bare this, so the caller must keep the core alive until the wait ends.
  auto op = wait_until(waiters, [this] { return settled(); });
  co_await std::move(op);
}

Async<bool> ReplyCore::settled_by(std::chrono::steady_clock::time_point deadline) {
  auto race = first_of(wait_settled(), sleep_until(deadline));
  (void)co_await std::move(race);
  // Asked anew: an answer that lands just as the deadline wins still gives true.
  co_return settled();
}

}  // namespace dovek_async::detail
