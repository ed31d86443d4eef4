#include "async/admission.h"

#include <functional>

#include "async/awaitable.h"
#include "async/waiters.h"

namespace dovek_async {

namespace {

// The word: tickets out in the low half; above them the stops under way or waiting, whether one of
// them holds the closed way, and whether it is shut.
constexpr uint64_t kTicket = 1;
constexpr uint64_t kTickets = (uint64_t{1} << 32) - 1;
constexpr uint64_t kStop = uint64_t{1} << 32;
constexpr uint64_t kStops = ((uint64_t{1} << 16) - 1) << 32;
constexpr uint64_t kClosed = uint64_t{1} << 48;
constexpr uint64_t kShut = uint64_t{1} << 49;

}  // namespace

struct Admission::State {
  std::atomic<uint64_t> word{0};
  // Entries held back by a stop, which all go once no stop is under way or waits; and the stops,
  // woken when the last ticket goes or the closed way is let go.
  std::shared_ptr<Waiters> entries = std::make_shared<Waiters>();
  std::shared_ptr<Waiters> stops = std::make_shared<Waiters>();

  // After a stop leaves, with `after` the word it left: the entries when it was the last stop,
  // else the stops that wait for the way.
  void stop_left(uint64_t after) const {
    if (after & kStops) {
      stops->notify_all();
    } else {
      entries->notify_all();
    }
  }

  // A ticket when no stop is under way or waits and the way is open; `refused` once it is shut.
  bool try_take(bool& refused) {
    uint64_t w = word.load(std::memory_order_acquire);
    for (;;) {
      if (w & kStops) return false;
      if (w & kShut) {
        refused = true;
        return true;
      }
      if (word.compare_exchange_weak(w, w + kTicket, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
    }
  }
};

Admission::Admission() : state_(std::make_shared<State>()) {}

Admission::Ticket& Admission::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

void Admission::Ticket::release() {
  auto s = std::move(state_);
  if (!s) return;
  const uint64_t before = s->word.fetch_sub(kTicket, std::memory_order_acq_rel);
  // A stop counts itself before it looks at the tickets, so none that counts itself later misses
  // this; only the last ticket out can let it close the way, and no entry waits for a ticket.
  if ((before & kStops) && (before & kTickets) == kTicket) s->stops->notify_all();
}

Admission::Closing& Admission::Closing::operator=(Closing&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

void Admission::Closing::shut() const { state_->word.fetch_or(kShut, std::memory_order_acq_rel); }

bool Admission::Closing::is_shut() const { return (state_->word.load(std::memory_order_acquire) & kShut) != 0; }

void Admission::Closing::release() {
  auto s = std::move(state_);
  if (!s) return;
  const uint64_t before = s->word.fetch_sub(kStop + kClosed, std::memory_order_acq_rel);
  s->stop_left(before - kStop - kClosed);
}

// The ticket is taken inside the readiness check and nothing is awaited between that and the
// ticket's making, so a cancelled waiter never holds one.
Async<std::optional<Admission::Ticket>> Admission::enter() const {
  auto s = state_;
  bool refused = false;
  std::function<bool()> take = [s, &refused] { return s->try_take(refused); };
  auto op = wait_until(s->entries, std::move(take));
  co_await std::move(op);
  if (refused) co_return std::nullopt;
  co_return Ticket(std::move(s));
}

std::optional<Admission::Ticket> Admission::try_enter() const {
  bool refused = false;
  if (!state_->try_take(refused) || refused) return std::nullopt;
  return Ticket(state_);
}

namespace {

// A stop's place in line, given up however its wait ends.
struct WaitingStop {
  Admission::State& state;
  bool done = false;
  ~WaitingStop() {
    if (done) return;
    const uint64_t before = state.word.fetch_sub(kStop, std::memory_order_acq_rel);
    // Entries held back only by it may go; it held no closed way that another stop waits for.
    if (((before - kStop) & kStops) == 0) state.entries->notify_all();
  }
};

}  // namespace

Async<Admission::Closing> Admission::close() const {
  auto s = state_;
  s->word.fetch_add(kStop, std::memory_order_acq_rel);
  WaitingStop place{*s};
  std::function<bool()> take = [s, &place] {
    uint64_t w = s->word.load(std::memory_order_acquire);
    for (;;) {
      if ((w & kClosed) || (w & kTickets)) return false;
      if (s->word.compare_exchange_weak(w, w | kClosed, std::memory_order_acq_rel, std::memory_order_acquire)) {
        place.done = true;
        return true;
      }
    }
  };
  auto op = wait_until(s->stops, std::move(take));
  co_await std::move(op);
  co_return Closing(std::move(s));
}

bool Admission::is_shut() const { return (state_->word.load(std::memory_order_acquire) & kShut) != 0; }

}  // namespace dovek_async
