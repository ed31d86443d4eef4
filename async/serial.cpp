#include "async/serial.h"

#include <algorithm>
#include <deque>
#include <functional>

#include "async/awaitable.h"
#include "async/waiters.h"

namespace dovek_async {

struct Serial::State {
  bool taken = false;
  // The places of those waiting, oldest first; each is set once its turn has come.
  std::deque<std::shared_ptr<bool>> waiting;
  std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();
};

namespace {

void pass_on(Serial::State& s) {
  if (s.waiting.empty()) {
    s.taken = false;
    return;
  }
  *s.waiting.front() = true;
  s.waiting.pop_front();
  s.waiters->notify_all();
}

// A waiter's place in line, given up however its wait ends before it holds the turn.
struct Place {
  std::shared_ptr<Serial::State> s;
  std::shared_ptr<bool> come = std::make_shared<bool>(false);
  bool held = false;
  ~Place() {
    if (held) return;
    if (*come) pass_on(*s);
    else std::erase(s->waiting, come);
  }
};

}  // namespace

Serial::Serial() : state_(std::make_shared<State>()) {}

Serial::Turn& Serial::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    end();
    state_ = std::move(o.state_);
  }
  return *this;
}

void Serial::Turn::end() {
  if (auto s = std::move(state_)) pass_on(*s);
}

std::optional<Serial::Turn> Serial::try_turn() const {
  if (state_->taken) return std::nullopt;
  state_->taken = true;
  return Turn(state_);
}

Async<Serial::Turn> Serial::turn() const {
  auto s = state_;
  if (!s->taken) {
    s->taken = true;
    co_return Turn(std::move(s));
  }
  Place place{.s = s};
  s->waiting.push_back(place.come);
  std::function<bool()> come = [come = place.come] { return *come; };
  auto op = wait_until(s->waiters, std::move(come));
  co_await std::move(op);
  place.held = true;
  co_return Turn(std::move(s));
}

}  // namespace dovek_async
