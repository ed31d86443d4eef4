#include "execution-contracts/progress.h"

#include <deque>
#include <mutex>

#include "async/awaitable.h"
#include "async/waiters.h"
#include "text/utf8.h"

namespace dovek_execution_contracts::progress {

struct Channel {
  std::mutex mu;
  std::deque<std::string> held;  // unread chunks, oldest first
  bool closed = false;           // no sender left
  bool receiver = true;
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
};

struct SenderGuard {
  explicit SenderGuard(std::shared_ptr<Channel> c) : ch(std::move(c)) {}
  SenderGuard(const SenderGuard&) = delete;
  SenderGuard& operator=(const SenderGuard&) = delete;
  std::shared_ptr<Channel> ch;
  ~SenderGuard() {
    {
      std::lock_guard lock(ch->mu);
      ch->closed = true;
    }
    ch->waiters->notify_all();
  }
};

std::string bound_chunk(std::string chunk) {
  if (chunk.size() > kMaxChunkBytes) {
    chunk.resize(dovek_text::floor_char_boundary(chunk, kMaxChunkBytes - 3));
    chunk += "\u2026";
  }
  chunk.shrink_to_fit();
  return chunk;
}

std::pair<ToolChunkTx, ToolChunkRx> ToolChunkTx::channel() {
  auto ch = std::make_shared<Channel>();
  auto guard = std::make_shared<SenderGuard>(ch);
  return {ToolChunkTx(std::move(guard)), ToolChunkRx(ch)};
}

bool ToolChunkTx::send(std::string chunk) const {
  Channel& ch = *guard_->ch;
  {
    std::lock_guard lock(ch.mu);
    if (!ch.receiver) return false;
    if (ch.held.size() == kChunkCapacity) ch.held.pop_front();
    ch.held.push_back(bound_chunk(std::move(chunk)));
  }
  ch.waiters->notify_all();
  return true;
}

namespace {
void release(std::shared_ptr<Channel>& ch) {
  if (!ch) return;
  std::lock_guard lock(ch->mu);
  ch->receiver = false;
  ch->held.clear();
}
}  // namespace

ToolChunkRx& ToolChunkRx::operator=(ToolChunkRx&& o) noexcept {
  if (this != &o) {
    release(ch_);
    ch_ = std::move(o.ch_);
  }
  return *this;
}

ToolChunkRx::~ToolChunkRx() { release(ch_); }

namespace {

std::optional<std::string> take_next(Channel& ch) {
  std::lock_guard lock(ch.mu);
  if (ch.held.empty()) return std::nullopt;
  std::string c = std::move(ch.held.front());
  ch.held.pop_front();
  return c;
}

dovek_async::Async<std::optional<std::string>> recv_on(std::shared_ptr<Channel> ch) {
  std::function<bool()> ready = [ch] {
    std::lock_guard lock(ch->mu);
    return !ch->held.empty() || ch->closed;
  };
  auto op = dovek_async::wait_until(ch->waiters, std::move(ready));
  co_await std::move(op);
  co_return take_next(*ch);
}

}  // namespace

std::optional<std::string> ToolChunkRx::try_recv() { return take_next(*ch_); }

dovek_async::Async<std::optional<std::string>> ToolChunkRx::recv() { return recv_on(ch_); }

dovek_async::Readiness ToolChunkRx::readiness() const {
  return dovek_async::Readiness{ch_->waiters, [ch = ch_] {
                                  std::lock_guard lock(ch->mu);
                                  return !ch->held.empty() || ch->closed;
                                }};
}

}  // namespace dovek_execution_contracts::progress
