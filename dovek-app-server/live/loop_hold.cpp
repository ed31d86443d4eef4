/*
 * Lends a turn in a line kept on the session loop to callers on any loop. The Serial turn itself
 * stays in Mark; hold and try_hold return a Held with just the actor handle, and releasing it
 * posts the reset that frees the line.
 */
#include "dovek-app-server/live/loop_hold.h"

#include "async/awaitable.h"

namespace dovek_app_server::live {

LoopHold::LoopHold(backend::SessionLoop loop) : mark_(std::move(loop)) {}

dovek_async::Async<LoopHold::Held> LoopHold::hold() const {
  // Shared with the lambda, so the catch below can tell whether the turn was stored before the
  // exception.
  auto got = std::make_shared<bool>(false);
  auto holding = mark_.call([got](Mark& mark) -> dovek_async::Async<void> {
    auto waiting = mark.line.turn();
    mark.turn.emplace(co_await std::move(waiting));
    *got = true;
  });
  try {
    co_await std::move(holding);
  } catch (...) {
    // Cancelled just as its turn came: the call has ended, so the turn is let go at once.
    if (*got) Held(mark_).release();
    throw;
  }
  co_return Held(mark_);
}

dovek_async::Async<std::optional<LoopHold::Held>> LoopHold::try_hold() const {
  auto got = std::make_shared<bool>(false);
  auto trying = mark_.call([got](Mark& mark) {
    auto turn = mark.line.try_turn();
    if (!turn) return;
    mark.turn.emplace(std::move(*turn));
    *got = true;
  });
  try {
    co_await std::move(trying);
  } catch (...) {
    if (*got) Held(mark_).release();
    throw;
  }
  if (!*got) co_return std::nullopt;
  co_return Held(mark_);
}

dovek_async::Async<bool> LoopHold::held() const {
  auto looking = mark_.call([](const Mark& mark) { return mark.turn.has_value(); });
  co_return co_await std::move(looking);
}

LoopHold::Held& LoopHold::Held::operator=(Held&& o) noexcept {
  // Without this guard a self-move would release the hold it is meant to keep.
  if (this != &o) {
    release();
    mark_ = std::exchange(o.mark_, std::nullopt);
  }
  return *this;
}

void LoopHold::Held::release() {
  if (!mark_) return;
  mark_->post([](Mark& mark) { mark.turn.reset(); });
  mark_.reset();
}

}  // namespace dovek_app_server::live
