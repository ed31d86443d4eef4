#include "dovek-tools/workspace/shell_process/line_channel.h"

#include "async/channel.h"

namespace dovek_tools::shell_process {

struct LineChannelState {
  explicit LineChannelState(size_t capacity) : queue(capacity == 0 ? 1 : capacity) {}
  dovek_async::Queue<std::string> queue;
};

// Copies of a sender share one life; when the last goes the queue is finished: what waits still
// comes out.
struct LineSenderLife {
  std::shared_ptr<LineChannelState> s;
  ~LineSenderLife() { s->queue.finish(); }
};

// The receiver going closes the queue: what waits is dropped and every send fails.
struct LineReceiverLife {
  std::shared_ptr<LineChannelState> s;
  ~LineReceiverLife() { s->queue.close(); }
};

std::pair<StructuredLineSender, StructuredLineReceiver> structured_line_channel(size_t capacity) {
  auto s = std::make_shared<LineChannelState>(capacity);
  // Built in place: a temporary life would end the queue as it goes.
  return {StructuredLineSender(std::shared_ptr<LineSenderLife>(new LineSenderLife{s})),
          StructuredLineReceiver(std::shared_ptr<LineReceiverLife>(new LineReceiverLife{s}))};
}

dovek_async::Async<bool> StructuredLineSender::send(std::string line) const {
  auto s = life_->s;
  auto op = s->queue.send(std::move(line));
  co_return co_await std::move(op);
}

dovek_async::Readiness StructuredLineReceiver::readiness() const { return life_->s->queue.readiness(); }

dovek_async::Async<std::optional<std::string>> StructuredLineReceiver::receive() const {
  auto s = life_->s;
  auto op = s->queue.receive();
  co_return co_await std::move(op);
}

}  // namespace dovek_tools::shell_process
