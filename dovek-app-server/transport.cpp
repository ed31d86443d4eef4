#include "dovek-app-server/transport.h"

#include <deque>
#include <mutex>
#include <utility>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/waiters.h"
#include "dovek-protocol/v1/codec.h"

namespace dovek_app_server::transport {

namespace {

constexpr uint8_t FRAME_CODES = 5;

}  // namespace

uint8_t TransportError::code() const {
  if (kind_ == Kind::Frame) return static_cast<uint8_t>(frame_);
  return static_cast<uint8_t>(FRAME_CODES - 1 + static_cast<uint8_t>(kind_));
}

std::optional<TransportError> TransportError::from_code(uint8_t code) {
  if (code < FRAME_CODES) return TransportError(static_cast<dovek_rpc::FrameError>(code));
  if (code > FRAME_CODES - 1 + static_cast<uint8_t>(Kind::WriteTimeout)) return std::nullopt;
  return TransportError(static_cast<Kind>(code - FRAME_CODES + 1));
}

std::string_view TransportError::to_string() const {
  switch (kind_) {
    case Kind::Frame:
      return dovek_rpc::to_string(frame_);
    case Kind::RequestDrainTimeout:
      return "app-server request shutdown timed out";
    case Kind::UnexpectedCredentialReply:
      return "app-server received an unexpected credential response";
    case Kind::RequestQueueFull:
      return "app-server request queue exhausted";
    case Kind::QueueFull:
      return "app-server output queue exhausted";
    case Kind::Closed:
      return "app-server output channel closed";
    case Kind::Write:
      return "app-server output write failed";
    case Kind::WriteTimeout:
      return "app-server output write timed out";
  }
  return "app-server output channel closed";
}

struct FailureSignal::Cell {
  std::mutex mu;
  std::optional<TransportError> error;
  // Every holder has gone.
  bool closed = false;
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
};

struct FailureSignal::Holder {
  explicit Holder(std::shared_ptr<Cell> cell) : cell(std::move(cell)) {}
  ~Holder() {
    {
      std::lock_guard lock(cell->mu);
      cell->closed = true;
    }
    cell->waiters->notify_all();
  }
  std::shared_ptr<Cell> cell;
};

FailureSignal::FailureSignal() : cell_(std::make_shared<Cell>()), holder_(std::make_shared<Holder>(cell_)) {}

void FailureSignal::fail(TransportError error) const {
  {
    std::lock_guard lock(cell_->mu);
    if (cell_->error) return;
    cell_->error = error;
  }
  cell_->waiters->notify_all();
}

std::optional<TransportError> FailureSignal::error() const {
  std::lock_guard lock(cell_->mu);
  return cell_->error;
}

namespace {

// Takes the cell by value: the awaitable starts only when awaited, and the signal it was asked of
// may be gone by then (a watcher made for the call).
dovek_async::Async<TransportError> wait_on(std::shared_ptr<FailureSignal::Cell> cell) {
  auto ready = [cell] {
    std::lock_guard lock(cell->mu);
    return cell->error.has_value() || cell->closed;
  };
  auto op = dovek_async::wait_until(cell->waiters, ready);
  co_await std::move(op);
  std::lock_guard lock(cell->mu);
  co_return cell->error.value_or(TransportError::Kind::Closed);
}

}  // namespace

dovek_async::Async<TransportError> FailureSignal::wait() const { return wait_on(cell_); }

FailureSignal FailureSignal::watcher() const {
  FailureSignal w = *this;
  w.holder_.reset();
  return w;
}

namespace {

namespace v1 = dovek_protocol::v1;

// The streamed text of an assistant or reasoning delta, or null.
template <class F>
auto* delta_text(F& frame) {
  using Text = decltype(&frame.notification()->turn_event_notification()->event->assistant_text()->text);
  auto* n = frame.notification();
  auto* event = n != nullptr ? n->turn_event_notification() : nullptr;
  if (event == nullptr || !event->event) return Text{nullptr};
  if (auto* a = event->event->assistant_text()) return &a->text;
  if (auto* r = event->event->reasoning_text()) return &r->text;
  return Text{nullptr};
}

// Whether delta `next` continues the text of delta `held`: the same turn and the same kind.
bool continues(const v1::ServerFrame& held, const v1::ServerFrame& next) {
  const auto& a = *held.notification()->turn_event_notification();
  const auto& b = *next.notification()->turn_event_notification();
  return a.turn_id == b.turn_id && a.thread_id == b.thread_id && a.event->kind.number() == b.event->kind.number();
}

struct Held {
  std::string frame;
  bool live = false;
  // A text delta that the deltas after it join while it waits; its frame is encoded anew when
  // taken if any did.
  std::optional<v1::ServerFrame> delta;
  bool merged = false;
};

struct Backlog {
  std::deque<Held> frames;
  size_t live = 0;
};

}  // namespace

struct OutboundReceiver::Shared {
  explicit Shared(dovek_async::Executor ex) : ex(ex), queue(std::move(ex), OUTBOUND_CAPACITY) {}
  dovek_async::Executor ex;
  dovek_async::Queue<std::string> queue;
  // Held only for short sections that never wait.
  std::mutex mu;
  std::optional<Backlog> backlog;
  // The receiver has gone: held frames would never be taken.
  bool closed = false;
};

// Shared by every copy of one Outbound: the last one gone ends the queue for the receiver.
struct Outbound::Link {
  explicit Link(std::shared_ptr<OutboundReceiver::Shared> shared) : shared(std::move(shared)) {}
  ~Link() { shared->queue.finish(); }
  std::shared_ptr<OutboundReceiver::Shared> shared;
};

OutboundReceiver::OutboundReceiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
OutboundReceiver::OutboundReceiver(OutboundReceiver&&) noexcept = default;
OutboundReceiver& OutboundReceiver::operator=(OutboundReceiver&& o) noexcept {
  if (this != &o) {
    close();
    shared_ = std::move(o.shared_);
  }
  return *this;
}
OutboundReceiver::~OutboundReceiver() { close(); }

void OutboundReceiver::close() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
  }
  shared_->queue.close();
}

dovek_async::Async<std::optional<std::string>> OutboundReceiver::next() {
  auto shared = shared_;
  auto op = shared->queue.receive();
  co_return co_await std::move(op);
}

std::optional<std::string> OutboundReceiver::try_next() {
  std::string frame;
  if (!shared_->queue.try_receive(frame)) return std::nullopt;
  return frame;
}

Outbound::Outbound(std::shared_ptr<OutboundReceiver::Shared> shared, std::shared_ptr<Link> link, FailureSignal failure)
    : shared_(std::move(shared)), link_(std::move(link)), failure_(std::move(failure)) {}

namespace {

[[nodiscard]] std::expected<void, TransportError> failed(const FailureSignal& failure, TransportError e) {
  failure.fail(e);
  return std::unexpected(e);
}

// Moves held frames into the queue as room frees up, until the backlog is found empty.
dovek_async::Async<void> drain(Outbound out, std::shared_ptr<OutboundReceiver::Shared> shared) {
  while (auto frame = out.next_held()) {
    auto op = shared->queue.send(std::move(*frame));
    if (!co_await std::move(op)) {
      out.failure().fail(TransportError::Kind::Closed);
      co_return;
    }
  }
}

}  // namespace

std::expected<void, TransportError> Outbound::send(const dovek_protocol::v1::ServerFrame& frame) const {
  if (auto e = failure_.error()) return failed(failure_, *e);
  auto encoded = dovek_protocol::v1::encode_frame(frame);
  if (!encoded) return failed(failure_, encoded.error());
  bool started_backlog = false;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->backlog) {
      switch (shared_->queue.try_send(*encoded)) {
        case dovek_async::TrySend::Sent:
          return {};
        case dovek_async::TrySend::Full:
          // A model can stream faster than the writer is scheduled, so a full queue alone does
          // not mean the client stopped reading: the frame is held, within the live limit.
          shared_->backlog.emplace();
          started_backlog = true;
          break;
        case dovek_async::TrySend::Closed:
          return failed(failure_, TransportError::Kind::Closed);
      }
    }
    if (shared_->closed) return failed(failure_, TransportError::Kind::Closed);
    Backlog& b = *shared_->backlog;
    const auto* text = delta_text(frame);
    if (text != nullptr && !b.frames.empty()) {
      // A streamed delta joins the one waiting before it: a client that reads, only more slowly
      // than the model streams, gets the same text in fewer frames instead of losing its connection.
      Held& last = b.frames.back();
      if (last.delta && continues(*last.delta, frame)) {
        std::string* held_text = delta_text(*last.delta);
        if (held_text->size() + text->size() <= MERGE_LIMIT_BYTES) {
          held_text->append(*text);
          last.merged = true;
          return {};
        }
      }
    }
    if (b.live >= BACKLOG_LIVE_LIMIT) return failed(failure_, TransportError::Kind::QueueFull);
    Held held{.frame = std::move(*encoded), .live = true, .delta = std::nullopt};
    if (text != nullptr) held.delta = frame;
    b.frames.push_back(std::move(held));
    ++b.live;
  }
  if (started_backlog) dovek_async::detach(shared_->ex, drain(*this, shared_));
  return {};
}

std::expected<void, TransportError> Outbound::send_replay(
    const std::vector<dovek_protocol::v1::ServerFrame>& frames) const {
  if (auto e = failure_.error()) return failed(failure_, *e);
  std::optional<TransportError> error;
  bool started_backlog = false;
  {
    std::lock_guard lock(shared_->mu);
    const bool had_backlog = shared_->backlog.has_value();
    for (const auto& frame : frames) {
      auto encoded = dovek_protocol::v1::encode_frame(frame);
      if (!encoded) {
        error = encoded.error();
        break;
      }
      if (shared_->backlog) {
        shared_->backlog->frames.push_back(Held{.frame = std::move(*encoded), .live = false, .delta = std::nullopt});
        continue;
      }
      auto sent = shared_->queue.try_send(*encoded);
      if (sent == dovek_async::TrySend::Closed) {
        error = TransportError::Kind::Closed;
        break;
      }
      if (sent == dovek_async::TrySend::Full) {
        shared_->backlog.emplace();
        shared_->backlog->frames.push_back(Held{.frame = std::move(*encoded), .live = false, .delta = std::nullopt});
      }
    }
    started_backlog = !had_backlog && shared_->backlog.has_value();
  }
  // Only the call that created the backlog starts a drain, so at most one runs.
  if (started_backlog) dovek_async::detach(shared_->ex, drain(*this, shared_));
  if (error) return failed(failure_, *error);
  return {};
}

std::optional<std::string> Outbound::next_held() const {
  Held h;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->backlog) return std::nullopt;
    Backlog& b = *shared_->backlog;
    if (b.frames.empty()) {
      shared_->backlog.reset();
      return std::nullopt;
    }
    h = std::move(b.frames.front());
    b.frames.pop_front();
    if (h.live) --b.live;
  }
  // Out of the backlog, nothing joins it any more. Within the merge limit the frame stays far
  // below the frame size limit; a failure still ends the connection rather than lose text.
  if (h.merged) {
    auto encoded = dovek_protocol::v1::encode_frame(*h.delta);
    if (!encoded) {
      failure_.fail(encoded.error());
      return std::nullopt;
    }
    h.frame = std::move(*encoded);
  }
  return std::move(h.frame);
}

// Its executor only counts it against its runtime: the reading thread's blocking sends need none.
class InboundQueue {
 public:
  InboundQueue(const dovek_async::Executor& ex, size_t capacity) : queue(ex, capacity) {}
  dovek_async::Queue<InboundItem> queue;
};

InboundSender::InboundSender(InboundSender&&) noexcept = default;
InboundSender& InboundSender::operator=(InboundSender&& o) noexcept {
  if (this != &o) {
    if (q_) q_->queue.finish();
    q_ = std::move(o.q_);
  }
  return *this;
}
InboundSender::~InboundSender() {
  if (q_) q_->queue.finish();
}

dovek_async::Async<bool> InboundSender::send(InboundItem item) const {
  auto q = q_;
  auto op = q->queue.send(std::move(item));
  co_return co_await std::move(op);
}

bool InboundSender::send_blocking(InboundItem item, const std::stop_token& stop) const {
  return q_->queue.send_blocking(std::move(item), stop);
}

InboundReceiver::InboundReceiver(InboundReceiver&&) noexcept = default;
InboundReceiver& InboundReceiver::operator=(InboundReceiver&& o) noexcept {
  if (this != &o) {
    close();
    q_ = std::move(o.q_);
  }
  return *this;
}
InboundReceiver::~InboundReceiver() { close(); }

void InboundReceiver::close() {
  if (q_) q_->queue.close();
}

dovek_async::Async<std::optional<InboundItem>> InboundReceiver::next() {
  auto q = q_;
  auto op = q->queue.receive();
  co_return co_await std::move(op);
}

Inbound inbound(dovek_async::Executor ex, size_t capacity) {
  auto q = std::make_shared<InboundQueue>(std::move(ex), capacity);
  return Inbound{.sender = InboundSender(q), .receiver = InboundReceiver(q)};
}

Channel channel(dovek_async::Executor ex) {
  auto shared = std::make_shared<OutboundReceiver::Shared>(std::move(ex));
  auto link = std::make_shared<Outbound::Link>(shared);
  return Channel{.outbound = Outbound(shared, std::move(link), FailureSignal()), .receiver = OutboundReceiver(shared)};
}

}  // namespace dovek_app_server::transport
