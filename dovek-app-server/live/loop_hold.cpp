#include "dovek-app-server/live/loop_hold.h"

#include "async/awaitable.h"
#include "async/waiters.h"

namespace dovek_app_server::live {

LoopHold::Mark::Mark() : freed(std::make_shared<dovek_async::Waiters>()) {}

LoopHold::LoopHold(backend::SessionLoop loop) : mark_(std::move(loop)) {}

dovek_async::Async<LoopHold::Held> LoopHold::hold() const {
  auto holding = mark_.call([](Mark& mark) -> dovek_async::Async<void> {
    // Checked and marked on the loop with no wait between them.
    while (mark.busy) {
      auto waiting = dovek_async::wait_until(mark.freed, [&mark] { return !mark.busy; });
      co_await std::move(waiting);
    }
    mark.busy = true;
  });
  co_await std::move(holding);
  co_return Held(mark_);
}

dovek_async::Async<bool> LoopHold::held() const {
  auto looking = mark_.call([](const Mark& mark) { return mark.busy; });
  co_return co_await std::move(looking);
}

LoopHold::Held& LoopHold::Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    release();
    mark_ = std::exchange(o.mark_, std::nullopt);
  }
  return *this;
}

void LoopHold::Held::release() {
  if (!mark_) return;
  mark_->post([](Mark& mark) {
    mark.busy = false;
    mark.freed->notify_all();
  });
  mark_.reset();
}

}  // namespace dovek_app_server::live
