/*
 * Hands out permits as tokens of a queue, with a separate counter for available(). Taking a token
 * yields a Permit that shares ownership of the semaphore, and releasing it puts a token back.
 */
#include "dovek-client/semaphore.h"

#include <atomic>
#include <utility>

#include "async/awaitable.h"
#include "async/channel.h"

namespace dovek_client {

// The free permits are tokens in a queue: a waiter takes one, and waiting receivers are served in
// the order they came.
struct Semaphore::Impl {
  Impl(dovek_async::Executor ex, size_t permits) : tokens(std::move(ex), permits) {}
  dovek_async::Queue<char> tokens;
  std::atomic<size_t> free{0};
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    // The permit held until now goes back first; without the self check, assigning a permit to
    // itself would give it away.
    release();
    owner_ = std::move(o.owner_);
  }
  return *this;
}

void Semaphore::Permit::release() {
  // Moving the owner out first leaves the permit empty, so a second release gives nothing back.
  if (auto owner = std::move(owner_)) owner->give_back();
}

Semaphore::Semaphore(Private, dovek_async::Executor ex, size_t permits)
    : impl_(std::make_unique<Impl>(std::move(ex), permits)) {
  for (size_t i = 0; i < permits; ++i) give_back();
}

Semaphore::~Semaphore() = default;

std::shared_ptr<Semaphore> Semaphore::create(dovek_async::Executor ex, size_t permits) {
  return std::make_shared<Semaphore>(Private{}, std::move(ex), permits);
}

void Semaphore::give_back() {
  char token = 0;
  // Counted before the token can be taken, so the taker's subtraction never brings the counter
  // below zero.
  impl_->free.fetch_add(1);
  (void)impl_->tokens.try_send(token);
}

dovek_async::Async<std::optional<Semaphore::Permit>> Semaphore::acquire() {
  // Keeps the semaphore alive while the coroutine waits.
  auto self = shared_from_this();
  auto op = self->impl_->tokens.receive();
  auto token = co_await std::move(op);
  if (!token) co_return std::nullopt;
  self->impl_->free.fetch_sub(1);
  co_return Permit(self);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  char token;
  if (!impl_->tokens.try_receive(token)) return std::nullopt;
  impl_->free.fetch_sub(1);
  return Permit(shared_from_this());
}

size_t Semaphore::available() const { return impl_->free.load(); }

}  // namespace dovek_client
