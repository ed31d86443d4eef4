/*
 * Lets a receiver sleep until the channel settles: the sender sets a flag under `mu`, then wakes
 * the waiters, whose condition reads both flags under that lock.
 */
#include "dovek-chat/session/oneshot.h"

#include "async/awaitable.h"
#include "async/waiters.h"

namespace dovek_tui::server_session::oneshot::detail {

Core::Core() : waiters(std::make_shared<dovek_async::Waiters>()) {}

void Core::wake() { waiters->notify_all(); }

dovek_async::Async<void> Core::settled() {
  auto op = dovek_async::wait_until(waiters, [this] {
    std::lock_guard lock(mu);
    return filled || sender_gone;
  });
  co_await std::move(op);
}

}  // namespace dovek_tui::server_session::oneshot::detail
