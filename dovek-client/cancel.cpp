#include "dovek-client/cancel.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "async/awaitable.h"
#include "async/waiters.h"

namespace dovek_client::cancel {

// The flag and its count of changes share one word, so a change is one atomic step and a wait
// notes both at once: bit 0 is the flag, the bits above count every published change.
struct WatchState {
  static constexpr uint64_t kSet = 1;
  static constexpr uint64_t kChange = 2;
  std::atomic<uint64_t> word{0};
  std::atomic<size_t> senders{0};
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();

  bool cancelled() const { return (word.load() & kSet) != 0; }
  bool ready() const { return cancelled() || senders.load() == 0; }
  // Applies `next` to the word unless it gives none; whether it changed the word.
  template <class F>
  bool change(F next) {
    uint64_t old = word.load();
    for (;;) {
      std::optional<uint64_t> to = next(old);
      if (!to) return false;
      if (word.compare_exchange_weak(old, *to)) return true;
    }
  }
};

bool CancelWatch::is_cancelled() const { return s_->cancelled(); }

bool CancelWatch::is_closed() const { return s_->senders.load() == 0; }

dovek_async::Async<void> CancelWatch::changed() const {
  auto s = s_;
  std::function<bool()> ready = [s] { return s->ready(); };
  return dovek_async::wait_until(s->waiters, std::move(ready));
}

Cancellation::Cancellation() : s_(std::make_shared<WatchState>()) { s_->senders = 1; }

Cancellation::Cancellation(const Cancellation& other) : s_(other.s_) {
  if (s_) s_->senders.fetch_add(1);
}

Cancellation& Cancellation::operator=(const Cancellation& other) {
  if (this != &other) *this = Cancellation(other);
  return *this;
}

Cancellation::Cancellation(Cancellation&& other) noexcept : s_(std::move(other.s_)) {}

Cancellation& Cancellation::operator=(Cancellation&& other) noexcept {
  if (this != &other) {
    release();
    s_ = std::move(other.s_);
  }
  return *this;
}

Cancellation::~Cancellation() { release(); }

void Cancellation::release() {
  if (!s_) return;
  if (s_->senders.fetch_sub(1) == 1) s_->waiters->notify_all();
  s_.reset();
}

void Cancellation::cancel() const {
  if (!s_) return;
  s_->change([](uint64_t w) -> std::optional<uint64_t> { return (w + WatchState::kChange) | WatchState::kSet; });
  s_->waiters->notify_all();
}

void Cancellation::reset() const {
  if (!s_) return;
  auto clear = [](uint64_t w) -> std::optional<uint64_t> {
    if ((w & WatchState::kSet) == 0) return std::nullopt;
    return (w + WatchState::kChange) & ~WatchState::kSet;
  };
  if (s_->change(clear)) s_->waiters->notify_all();
}

bool Cancellation::is_cancelled() const { return s_ && s_->cancelled(); }

namespace {

// The flag is not read again: a change seen is enough.
dovek_async::Async<void> change_after(std::shared_ptr<WatchState> s, uint64_t noted) {
  std::function<bool()> ready = [s, noted] { return s->word.load() != noted || s->senders.load() == 0; };
  auto op = dovek_async::wait_until(s->waiters, std::move(ready));
  co_await std::move(op);
}

dovek_async::Async<void> at_once() { co_return; }

}  // namespace

dovek_async::Async<void> Cancellation::cancelled() const {
  // The wait begins here, at the call, not when it is first awaited.
  const uint64_t noted = s_->word.load();
  if (noted & WatchState::kSet) return at_once();
  return change_after(s_, noted);
}

CancelWatch Cancellation::watch() const { return CancelWatch(s_); }

CancelOnDrop::~CancelOnDrop() {
  if (outstanding_) token_.cancel();
}

}  // namespace dovek_client::cancel
