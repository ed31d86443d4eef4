#include "dovek-tools/workspace/shell_process/line_channel.h"

#include <deque>
#include <functional>
#include <mutex>

#include "async/race.h"
#include "async/waiters.h"

namespace dovek_tools::shell_process {

struct LineChannelState {
  std::mutex mu;
  std::deque<std::string> lines;
  size_t capacity = 1;
  bool senders_gone = false, receiver_gone = false;
  std::shared_ptr<dovek_async::Waiters> changed = std::make_shared<dovek_async::Waiters>();
};

// Copies of a sender share one life; when the last goes the queue closes.
struct LineSenderLife {
  std::shared_ptr<LineChannelState> s;
  ~LineSenderLife() {
    {
      std::lock_guard lock(s->mu);
      s->senders_gone = true;
    }
    s->changed->notify_all();
  }
};

struct LineReceiverLife {
  std::shared_ptr<LineChannelState> s;
  ~LineReceiverLife() {
    {
      std::lock_guard lock(s->mu);
      s->receiver_gone = true;
      s->lines.clear();
    }
    s->changed->notify_all();
  }
};

std::pair<StructuredLineSender, StructuredLineReceiver> structured_line_channel(size_t capacity) {
  auto s = std::make_shared<LineChannelState>();
  s->capacity = capacity == 0 ? 1 : capacity;
  // Built in place: a temporary life would close the queue as it goes.
  return {StructuredLineSender(std::shared_ptr<LineSenderLife>(new LineSenderLife{s})),
          StructuredLineReceiver(std::shared_ptr<LineReceiverLife>(new LineReceiverLife{s}))};
}

dovek_async::Async<bool> StructuredLineSender::send(std::string line) const {
  auto s = life_->s;
  std::function<bool()> room = [s] {
    std::lock_guard lock(s->mu);
    return s->receiver_gone || s->lines.size() < s->capacity;
  };
  auto wait = dovek_async::wait_until(s->changed, std::move(room));
  co_await std::move(wait);
  {
    std::lock_guard lock(s->mu);
    if (s->receiver_gone) co_return false;
    s->lines.push_back(std::move(line));
  }
  s->changed->notify_all();
  co_return true;
}

dovek_async::Readiness StructuredLineReceiver::readiness() const {
  return dovek_async::Readiness{life_->s->changed, [s = life_->s] {
                                  std::lock_guard lock(s->mu);
                                  return s->senders_gone || !s->lines.empty();
                                }};
}

dovek_async::Async<std::optional<std::string>> StructuredLineReceiver::receive() const {
  auto s = life_->s;
  std::function<bool()> ready = [s] {
    std::lock_guard lock(s->mu);
    return s->senders_gone || !s->lines.empty();
  };
  auto wait = dovek_async::wait_until(s->changed, std::move(ready));
  co_await std::move(wait);
  std::optional<std::string> line;
  {
    std::lock_guard lock(s->mu);
    if (s->lines.empty()) co_return std::nullopt;
    line = std::move(s->lines.front());
    s->lines.pop_front();
  }
  s->changed->notify_all();
  co_return line;
}

}  // namespace dovek_tools::shell_process
