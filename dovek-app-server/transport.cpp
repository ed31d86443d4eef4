#include "dovek-app-server/transport.h"

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/loop.h"
#include "async/round.h"
#include "async/waiters.h"
#include "dovek-protocol/v1/codec.h"
#include "fs/write_now.h"

namespace dovek_app_server::transport {

namespace {

constexpr uint8_t FRAME_CODES = 5;
// What one write for the writer takes at most, as the writers' own batches.
constexpr size_t DIRECT_BATCH_BYTES = 65536;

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

// Lock-free: the first error wins by one compare-and-swap, and readers load it.
struct FailureSignal::Cell {
  // The recorded error's code plus one; 0 while none is recorded. Written once.
  std::atomic<uint8_t> code{0};
  // Every holder has gone.
  std::atomic<bool> closed{false};
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();

  std::optional<TransportError> error() const {
    const uint8_t c = code.load(std::memory_order_acquire);
    if (c == 0) return std::nullopt;
    return TransportError::from_code(static_cast<uint8_t>(c - 1));
  }
  bool ended() const { return code.load(std::memory_order_acquire) != 0 || closed.load(std::memory_order_acquire); }
};

struct FailureSignal::Holder {
  explicit Holder(std::shared_ptr<Cell> cell) : cell(std::move(cell)) {}
  ~Holder() {
    cell->closed.store(true, std::memory_order_release);
    cell->waiters->notify_all();
  }
  std::shared_ptr<Cell> cell;
};

FailureSignal::FailureSignal() : cell_(std::make_shared<Cell>()), holder_(std::make_shared<Holder>(cell_)) {}

void FailureSignal::fail(TransportError error) const {
  uint8_t none = 0;
  if (!cell_->code.compare_exchange_strong(none, static_cast<uint8_t>(error.code() + 1), std::memory_order_acq_rel))
    return;
  cell_->waiters->notify_all();
}

std::optional<TransportError> FailureSignal::error() const { return cell_->error(); }

namespace {

// Takes the cell by value: the awaitable starts only when awaited, and the signal it was asked of
// may be gone by then (a watcher made for the call).
dovek_async::Async<TransportError> wait_on(std::shared_ptr<FailureSignal::Cell> cell) {
  auto op = dovek_async::wait_until(cell->waiters, [cell] { return cell->ended(); });
  co_await std::move(op);
  co_return cell->error().value_or(TransportError::Kind::Closed);
}

}  // namespace

dovek_async::Async<TransportError> FailureSignal::wait() const { return wait_on(cell_); }

dovek_async::Readiness FailureSignal::readiness() const {
  return dovek_async::Readiness{cell_->waiters, [cell = cell_] { return cell->ended(); }};
}

FailureSignal FailureSignal::watcher() const {
  FailureSignal w = *this;
  w.holder_.reset();
  return w;
}

namespace v1 = dovek_protocol::v1;

namespace {

// The streamed text of an assistant or reasoning delta, or null.
using subscribers::delta_join::text_of;

// The text delta a frame carries, or null.
template <class F>
auto* delta_of(F& frame) {
  auto* n = frame.notification();
  auto* event = n != nullptr ? n->turn_event_notification() : nullptr;
  return event != nullptr && text_of(*event) != nullptr ? event : nullptr;
}

// One frame waiting for the writer.
struct Entry {
  // Encoded, length prefix included; out of date once another delta joined this one.
  std::string frame;
  // A live text delta: the deltas of its item that come while it waits may join it.
  bool joinable = false;
  // The delta decoded, once the first delta to join it came; `frame` is encoded anew when taken.
  std::optional<v1::ServerFrame> joined;
  // Its encoded size, near enough for the writer's batches.
  size_t size = 0;
  bool live = false;
};

[[nodiscard]] std::expected<Entry, TransportError> encoded(const v1::ServerFrame& frame, bool live) {
  auto bytes = dovek_protocol::v1::encode_frame(frame);
  if (!bytes) return std::unexpected(bytes.error());
  const size_t size = bytes->size();
  return Entry{.frame = std::move(*bytes),
               .joinable = live && delta_of(frame) != nullptr,
               .joined = std::nullopt,
               .size = size,
               .live = live};
}

// A live delta held behind the full queue: kept as it is, not encoded, since the deltas of its
// item that follow join it, and encoded once, with them, when the writer takes it. Within the
// merge limit it stays far below the frame size limit.
Entry held_delta(const v1::ServerFrame& frame, const v1::TurnEventNotification& delta) {
  const size_t size = text_of(delta)->size() + delta.thread_id.size() + delta.turn_id.size() + 16;
  return Entry{.frame = {}, .joinable = true, .joined = frame, .size = size, .live = true};
}

// A delta whose text is shorter than this goes to the queue as the bytes its stream's frames of
// that length begin with, and its text.
constexpr size_t kShortDelta = 128;

// Joins `next` onto the held delta `e` when it continues its item. An entry that went to the
// queue encoded is decoded at the first try, which a stream whose writer keeps up never makes.
bool join(Entry& e, const v1::TurnEventNotification& next) {
  if (!e.joinable) return false;
  if (!e.joined) {
    auto decoded = dovek_protocol::v1::decode_server_frame(std::string_view(e.frame).substr(4));
    if (!decoded || delta_of(*decoded) == nullptr) {
      e.joinable = false;
      return false;
    }
    e.joined = std::move(*decoded);
  }
  if (!join_delta(*delta_of(*e.joined), next)) return false;
  e.size += text_of(next)->size();
  return true;
}

// The queue's entries, oldest first, in slots that keep their room: a frame written into a slot
// that a taken frame left goes into that one's buffer, so that a connection whose writer keeps up
// allocates nothing per frame. The room of a large frame is not kept.
class Slots {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  Entry& front() { return slots_[head_]; }
  Entry& at(size_t i) { return slots_[(head_ + i) & mask_]; }
  // A new last entry, empty but for the room of its slot.
  Entry& push_back() {
    if (count_ == slots_.size()) grow();
    return slots_[(head_ + count_++) & mask_];
  }
  void push_back(Entry&& e) { push_back() = std::move(e); }
  void push_front(Entry&& e) {
    if (count_ == slots_.size()) grow();
    head_ = (head_ + mask_) & mask_;
    ++count_;
    slots_[head_] = std::move(e);
  }
  // The first entry taken out whole, its room with it.
  Entry take_front() {
    Entry e = std::move(front());
    pop_front();
    return e;
  }
  // Drops the first entry; its slot keeps the room.
  void pop_front() {
    Entry& e = front();
    if (e.frame.capacity() > kKeptRoom) {
      std::string().swap(e.frame);
    } else {
      e.frame.clear();
    }
    e.joinable = false;
    e.joined.reset();
    e.size = 0;
    e.live = false;
    head_ = (head_ + 1) & mask_;
    --count_;
  }
  void swap(Slots& o) noexcept {
    slots_.swap(o.slots_);
    std::swap(head_, o.head_);
    std::swap(count_, o.count_);
    std::swap(mask_, o.mask_);
  }

 private:
  static constexpr size_t kKeptRoom = 512;
  void grow() {
    std::vector<Entry> bigger(slots_.empty() ? 8 : 2 * slots_.size());
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(at(i));
    slots_.swap(bigger);
    head_ = 0;
    mask_ = slots_.size() - 1;
  }
  std::vector<Entry> slots_;  // a power of two of them
  size_t head_ = 0;
  size_t count_ = 0;
  size_t mask_ = 0;
};

// The bytes that come before a text delta's text in its frame, by the text's length, for the few
// streams (thread, turn, assistant or reasoning text) a connection was sent last. A string field's
// encoding depends on its length alone and the text is the frame's last field, so these bytes are
// the same for every delta of one stream and length: a delta is written as them and its text.
class DeltaPrefixes {
 public:
  // The bytes before `text` in the encoded `frame`, which carries `delta`; empty when none are kept
  // for it (a long text), which the frame's encoding then makes whole.
  std::string_view of(const v1::ServerFrame& frame, const v1::TurnEventNotification& delta, const std::string& text) {
    if (text.size() >= kShortDelta) return {};
    const uint32_t kind = delta.event->kind.number();
    Stream* stream = nullptr;
    for (auto& s : streams_) {
      if (s.kind == kind && s.turn_id == delta.turn_id && s.thread_id == delta.thread_id) {
        stream = &s;
        break;
      }
    }
    if (stream == nullptr) {
      stream = &streams_[0];
      for (auto& s : streams_) {
        if (s.used < stream->used) stream = &s;
      }
      *stream =
          Stream{.thread_id = delta.thread_id, .turn_id = delta.turn_id, .kind = kind, .used = 0, .by_length = {}};
    }
    stream->used = ++uses_;
    if (stream->by_length.size() <= text.size()) stream->by_length.resize(text.size() + 1);
    auto& prefix = stream->by_length[text.size()];
    if (prefix.empty()) {
      auto bytes = dovek_protocol::v1::encode_frame(frame);
      if (!bytes || !std::string_view(*bytes).ends_with(text)) return {};
      bytes->resize(bytes->size() - text.size());
      prefix = std::move(*bytes);
    }
    return prefix;
  }

 private:
  struct Stream {
    std::string thread_id;
    std::string turn_id;
    uint32_t kind = 0;
    uint64_t used = 0;                   // when it was last asked for
    std::vector<std::string> by_length;  // empty where not known yet
  };
  std::array<Stream, 2> streams_;
  uint64_t uses_ = 0;
};

}  // namespace

// The frames of one connection on their way to its writer: the queue of OUTBOUND_CAPACITY
// entries and, once it is full, the backlog behind it, whose head moves up as the writer takes
// from the queue. The one place a connection's senders on every loop meet its writer: the lock
// is held only for short sections that never wait, and the writer's wait reads the atomics.
struct OutboundReceiver::Shared {
  explicit Shared(FailureSignal failure) : failure(std::move(failure)) {}
  // The connection's signal, not held: a delta that cannot be encoded when taken fails it.
  const FailureSignal failure;
  std::mutex mu;
  Slots queue;
  std::deque<Entry> backlog;
  size_t backlog_live = 0;
  // Written under `mu`, read without it: frames in the queue; frames wait in the backlog or the
  // queue is full (a hint for a sender, which looks again under the lock).
  std::atomic<size_t> queued{0};
  std::atomic<bool> holding{false};
  // Every Outbound is gone: what waits is still taken, then the receiver sees the end.
  std::atomic<bool> finished{false};
  // The receiver has gone: nothing is taken any more.
  std::atomic<bool> closed{false};
  // The writer waiting for a frame; told when the buffer stops being empty, and at the end.
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
  // Under `mu`, as the rest: how a sender writes for the writer, when it lets them.
  DirectWrite direct;
  // The writer has taken frames and not yet come back for more: a write of its is in flight.
  bool writing = false;
  // A flush of what waits is posted to `flush_loop`.
  bool flush_pending = false;
  dovek_async::Loop flush_loop;

  bool ready() const {
    return queued.load(std::memory_order_acquire) != 0 || finished.load(std::memory_order_acquire) ||
           closed.load(std::memory_order_acquire);
  }
  // With `mu` held, as the rest.
  bool held() const { return !backlog.empty() || queue.size() >= OUTBOUND_CAPACITY; }
  void counted() {
    queued.store(queue.size(), std::memory_order_release);
    holding.store(held(), std::memory_order_release);
  }
  // The head of the backlog, taken out; none once it is empty.
  std::optional<Entry> take_held() {
    if (backlog.empty()) return std::nullopt;
    Entry e = std::move(backlog.front());
    backlog.pop_front();
    if (e.live) --backlog_live;
    return e;
  }
  enum class Took : uint8_t { Frames, Nothing, End };
  // The frames of one write, into `taken`: the head, and those behind it while the whole stays
  // within `up_to` bytes. Nothing when a sender wrote what the writer was woken for; the end once
  // the receiver has gone, or every sender has and nothing waits.
  Took take_batch(size_t up_to) {
    taken.clear();
    std::lock_guard lock(mu);
    writing = false;
    if (closed.load(std::memory_order_relaxed)) return Took::End;
    take_into(up_to, taken);
    writing = !taken.empty();
    counted();
    if (writing) return Took::Frames;
    return finished.load(std::memory_order_acquire) ? Took::End : Took::Nothing;
  }
  // With `mu` held: the head, and those behind it within `up_to` bytes, each taken with the head
  // of the backlog moved up behind the queue.
  void take_into(size_t up_to, std::vector<Entry>& into) {
    size_t bytes = 0;
    while (!queue.empty() && (into.empty() || bytes + queue.front().size <= up_to)) {
      into.push_back(queue.take_front());
      if (auto up = take_held()) queue.push_back(std::move(*up));
      bytes += into.back().size;
    }
  }
  // The writer is back for more: its write is done.
  void written() {
    std::lock_guard lock(mu);
    writing = false;
  }
  enum class After : uint8_t { Nothing, Wake, Flush, FlushNow };
  // With `mu` held, once a live frame went to the queue, which was empty before it or not: wake
  // the writer, or post a flush to the sender's loop, which takes what that loop sends meanwhile
  // with it. A flush of another loop pending does not hold up this loop's frame.
  After pushed(bool was_empty) {
    if (flush_pending) return was_empty || dovek_async::current_loop() != flush_loop ? After::Wake : After::Nothing;
    if (!was_empty) return After::Nothing;
    if (direct && !writing) {
      if (auto here = dovek_async::current_loop()) {
        flush_pending = true;
        flush_loop = *here;
        return After::Flush;
      }
    }
    return After::Wake;
  }
  // Under `mu`: how live text deltas are written without encoding each whole.
  DeltaPrefixes prefixes;
  // Touched by the receiver alone, its one user, which keeps the room from one write to the next.
  std::vector<Entry> taken;
  // The same for the flushes, under `mu`, and the buffer their frames are joined in.
  std::vector<Entry> flushed;
  std::string flush_bytes;
};

// Shared by every copy of one Outbound: the last one gone ends the buffer for the receiver.
struct Outbound::Link {
  explicit Link(std::shared_ptr<OutboundReceiver::Shared> shared) : shared(std::move(shared)) {}
  ~Link() {
    shared->finished.store(true, std::memory_order_release);
    shared->waiters->notify_all();
  }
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
  Slots dropped;  // freed outside the lock, as is
  std::deque<Entry> dropped_held;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed.store(true, std::memory_order_release);
    shared_->direct = nullptr;
    dropped.swap(shared_->queue);
    dropped_held.swap(shared_->backlog);
    shared_->backlog_live = 0;
    shared_->counted();
  }
  shared_->waiters->notify_all();
}

namespace {

// The bytes of a taken entry: a delta is encoded now, with whatever joined it. Within the merge
// limit it stays far below the frame size limit; a failure still ends the connection rather
// than lose text.
std::optional<std::string> bytes_of(Entry& e, const FailureSignal& failure) {
  if (!e.joined) return std::move(e.frame);
  auto bytes = dovek_protocol::v1::encode_frame(*e.joined);
  if (!bytes) {
    failure.fail(bytes.error());
    return std::nullopt;
  }
  return std::move(*bytes);
}

// The frames taken, one after the other in one buffer, and `taken` emptied; none when one cannot
// be encoded.
std::optional<std::string> joined_bytes(std::vector<Entry>& taken, const FailureSignal& failure) {
  std::optional<std::string> out;
  if (taken.size() > 1) {
    // Room for them all at once, near enough: a joined delta may come out a little longer.
    size_t size = 0;
    for (const auto& e : taken) size += e.size;
    out.emplace().reserve(size);
  }
  for (auto& e : taken) {
    if (out && !e.joined) {
      *out += e.frame;
      continue;
    }
    auto bytes = bytes_of(e, failure);
    if (!bytes) {
      out.reset();
      break;
    }
    if (!out) {
      out = std::move(*bytes);
    } else {
      *out += *bytes;
    }
  }
  taken.clear();
  return out;
}

// The same into `out`, which keeps its room; false when one cannot be encoded.
bool joined_into(std::vector<Entry>& taken, const FailureSignal& failure, std::string& out) {
  out.clear();
  bool encoded = true;
  for (auto& e : taken) {
    if (!e.joined) {
      out += e.frame;
      continue;
    }
    auto bytes = bytes_of(e, failure);
    if (!bytes) {
      encoded = false;
      break;
    }
    out += *bytes;
  }
  taken.clear();
  return encoded;
}

// With `mu` held and nothing in the backlog: the head of the queue and those behind it within a
// batch, written from their slots. One frame goes from its own slot, and what the descriptor does
// not take of it stays there; more are joined in the buffer kept for flushes, and what is not
// taken of them goes first in a slot of its own.
void flush_queue(OutboundReceiver::Shared& shared) {
  auto& queue = shared.queue;
  size_t count = 0;
  size_t total = 0;
  while (count < queue.size() && (count == 0 || total + queue.at(count).size <= DIRECT_BATCH_BYTES))
    total += queue.at(count++).size;
  if (count == 0) return;
  if (count == 1 && !queue.front().joined) {
    Entry& e = queue.front();
    const size_t wrote = std::min(shared.direct(e.frame).value_or(0), e.frame.size());
    if (wrote == e.frame.size()) {
      queue.pop_front();
      return;
    }
    e.frame.erase(0, wrote);
    e.size = e.frame.size();
    e.joinable = false;
    return;
  }
  auto& out = shared.flush_bytes;
  out.clear();
  bool encoded = true;
  for (size_t i = 0; i < count && encoded; ++i) {
    Entry& e = queue.at(i);
    if (!e.joined) {
      out += e.frame;
    } else if (auto bytes = bytes_of(e, shared.failure)) {
      out += *bytes;
    } else {
      encoded = false;
    }
  }
  for (size_t i = 0; i < count; ++i) queue.pop_front();
  if (encoded) {
    const size_t wrote = std::min(shared.direct(out).value_or(0), out.size());
    if (wrote < out.size()) {
      const size_t left = out.size() - wrote;
      queue.push_front(Entry{.frame = out.substr(wrote), .size = left, .live = true});
    }
  }
  if (out.capacity() > 2 * DIRECT_BATCH_BYTES) std::string().swap(out);
}

// With `mu` held, with frames in the backlog: the head of the queue and those behind it within a
// batch, taken out with the backlog's head moved up behind each. One frame is written from its
// own buffer; more are joined in the one kept for flushes. What the descriptor does not take goes
// first in a slot of its own.
void flush_taken(OutboundReceiver::Shared& shared) {
  auto& batch = shared.flushed;
  shared.take_into(DIRECT_BATCH_BYTES, batch);
  std::optional<std::string> single;
  std::string_view bytes;
  bool encoded = false;
  if (batch.size() == 1) {
    single = joined_bytes(batch, shared.failure);
    encoded = single.has_value();
    if (encoded) bytes = *single;
  } else if (!batch.empty()) {
    encoded = joined_into(batch, shared.failure, shared.flush_bytes);
    bytes = shared.flush_bytes;
  }
  if (encoded) {
    const size_t wrote = std::min(shared.direct(bytes).value_or(0), bytes.size());
    if (wrote < bytes.size()) {
      const size_t left = bytes.size() - wrote;
      shared.queue.push_front(Entry{.frame = std::string(bytes.substr(wrote)), .size = left, .live = true});
    }
  }
  // The buffer is let go when a large frame made it grow past a batch.
  if (shared.flush_bytes.capacity() > 2 * DIRECT_BATCH_BYTES) std::string().swap(shared.flush_bytes);
}

// Writes what waits, for the writer, on the loop that posted it: the senders' last frame has gone
// to the queue by now, and what a burst sent goes in one write. Under the lock, which a write
// that never waits holds only briefly: nothing overtakes it, and the receiver's close, after which
// the descriptor may go, waits for it. What the descriptor does not take stays first for the
// writer, and so does everything when the writer came first.
void flush(OutboundReceiver::Shared* shared) {
  bool wake = false;
  {
    std::lock_guard lock(shared->mu);
    shared->flush_pending = false;
    if (shared->closed.load(std::memory_order_relaxed) || shared->writing || !shared->direct) return;
    if (shared->backlog.empty()) {
      flush_queue(*shared);
    } else {
      flush_taken(*shared);
    }
    wake = !shared->queue.empty();
    shared->counted();
  }
  if (wake) shared->waiters->notify_all();
}

}  // namespace

std::optional<DirectWrite> direct_write_to(int fd) {
  auto kind = dovek_fs::write_now::kind_of(fd);
  if (!kind) return std::nullopt;
  return [fd, kind = *kind](std::string_view bytes) -> std::optional<size_t> {
    auto wrote = dovek_fs::write_now::write(fd, kind, bytes);
    if (!wrote) return std::nullopt;
    return *wrote;
  };
}

void OutboundReceiver::write_directly(DirectWrite write) {
  std::lock_guard lock(shared_->mu);
  shared_->direct = std::move(write);
}

dovek_async::Async<std::optional<std::string>> OutboundReceiver::next() {
  auto op = next_batch(0);
  co_return co_await std::move(op);
}

dovek_async::Async<std::optional<std::string>> OutboundReceiver::next_batch(size_t up_to) {
  auto shared = shared_;
  shared->written();
  for (;;) {
    if (!shared->ready()) {
      auto op = dovek_async::wait_until(shared->waiters, [shared] { return shared->ready(); });
      co_await std::move(op);
    }
    switch (shared->take_batch(up_to)) {
      case Shared::Took::Frames:
        co_return joined_bytes(shared->taken, shared->failure);
      case Shared::Took::End:
        co_return std::nullopt;
      case Shared::Took::Nothing:
        break;
    }
  }
}

std::optional<std::string> OutboundReceiver::try_next() {
  if (shared_->take_batch(0) != Shared::Took::Frames) return std::nullopt;
  return joined_bytes(shared_->taken, shared_->failure);
}

Outbound::Outbound(std::shared_ptr<OutboundReceiver::Shared> shared, std::shared_ptr<Link> link, FailureSignal failure)
    : shared_(std::move(shared)), link_(std::move(link)), failure_(std::move(failure)) {}

namespace {

// The connection's error from now on: `e` unless one was recorded first. A writer that fails
// records its error before it closes the queue, so a send that found the connection well and
// then the queue closed reports the write's failure, not the close it caused.
[[nodiscard]] std::expected<void, TransportError> failed(const FailureSignal& failure, TransportError e) {
  failure.fail(e);
  return std::unexpected(failure.error().value_or(e));
}

}  // namespace

std::expected<void, TransportError> Outbound::send(const dovek_protocol::v1::ServerFrame& frame) const {
  if (auto e = failure_.error()) return failed(failure_, *e);
  // A model can stream faster than the writer is scheduled, so a full queue alone does not mean
  // the client stopped reading: the frame is held behind it, within the live limit, and a delta
  // joins the held delta of its item just before it, so that a client that reads, only more
  // slowly than the model streams, gets the same text in fewer frames. A delta that will be held
  // is not encoded here: it joins, or waits as it is for the deltas that join it. A short delta
  // that goes to the queue is written there, under the lock, as the bytes its stream's deltas of
  // its length begin with and its text.
  const auto* n = frame.notification();
  const auto* delta = n != nullptr ? n->turn_event_notification() : nullptr;
  const std::string* text = delta != nullptr ? text_of(*delta) : nullptr;
  if (text == nullptr) delta = nullptr;
  const bool in_place = text != nullptr && text->size() <= MERGE_LIMIT_BYTES;
  std::optional<Entry> entry;
  if (!in_place || (text->size() >= kShortDelta && !shared_->holding.load(std::memory_order_acquire))) {
    auto made = encoded(frame, /*live=*/true);
    if (!made) return failed(failure_, made.error());
    entry = std::move(*made);
  }
  std::optional<TransportError> error;
  auto after = OutboundReceiver::Shared::After::Nothing;
  dovek_async::Loop flush_on;
  {
    std::lock_guard lock(shared_->mu);
    const bool held = shared_->held();
    if (shared_->closed.load(std::memory_order_relaxed)) {
      error = TransportError::Kind::Closed;
    } else if (delta != nullptr && !shared_->backlog.empty() && join(shared_->backlog.back(), *delta)) {
      return {};
    } else if (held && shared_->backlog_live >= BACKLOG_LIVE_LIMIT) {
      error = TransportError::Kind::QueueFull;
    } else if (held) {
      shared_->backlog.push_back(entry ? std::move(*entry) : held_delta(frame, *delta));
      ++shared_->backlog_live;
      entry.reset();
      // A loop that sends on and on, more than merges, writes what waits itself long before the
      // held frames reach their limit, rather than wait for its flush.
      if (shared_->flush_pending && shared_->backlog_live >= BACKLOG_LIVE_LIMIT / 2 &&
          dovek_async::current_loop() == shared_->flush_loop)
        after = OutboundReceiver::Shared::After::FlushNow;
    } else {
      const bool was_empty = shared_->queue.empty();
      std::string_view prefix;
      if (!entry) {
        prefix = shared_->prefixes.of(frame, *delta, *text);
        if (!prefix.empty()) {
          Entry& e = shared_->queue.push_back();
          // The size handed to the operation may be the string's room: it goes by its own.
          const size_t size = prefix.size() + text->size();
          e.frame.resize_and_overwrite(size, [&](char* p, size_t) {
            std::memcpy(p, prefix.data(), prefix.size());
            std::memcpy(p + prefix.size(), text->data(), text->size());
            return size;
          });
          e.joinable = true;
          e.size = e.frame.size();
          e.live = true;
        } else {
          // The queue had room again by now: what goes to it is encoded, under the lock this once.
          auto made = encoded(frame, /*live=*/true);
          if (made) {
            entry = std::move(*made);
          } else {
            error = made.error();
          }
        }
      }
      if (entry) shared_->queue.push_back(std::move(*entry));
      if (!error) {
        after = shared_->pushed(was_empty);
        flush_on = shared_->flush_loop;
      }
    }
    shared_->counted();
  }
  if (error) return failed(failure_, *error);
  if (after == OutboundReceiver::Shared::After::Wake) shared_->waiters->notify_all();
  if (after == OutboundReceiver::Shared::After::Flush) {
    // A round open on this loop writes it when its burst has been handed on, in this turn.
    const auto flushing = [](void* shared) { flush(static_cast<OutboundReceiver::Shared*>(shared)); };
    if (!dovek_async::Round::leave(flushing, shared_))
      dovek_async::post(flush_on, [shared = shared_] { flush(shared.get()); });
  }
  if (after == OutboundReceiver::Shared::After::FlushNow) flush(shared_.get());
  return {};
}

std::expected<void, TransportError> Outbound::send_replay(
    const std::vector<dovek_protocol::v1::ServerFrame>& frames) const {
  if (auto e = failure_.error()) return failed(failure_, *e);
  std::optional<TransportError> error;
  bool woke = false;
  {
    // Encoded under the lock, so that the batch goes in whole before any live frame after it.
    std::lock_guard lock(shared_->mu);
    for (const auto& frame : frames) {
      if (shared_->closed.load(std::memory_order_relaxed)) {
        error = TransportError::Kind::Closed;
        break;
      }
      auto entry = encoded(frame, /*live=*/false);
      if (!entry) {
        error = entry.error();
        break;
      }
      if (!shared_->held()) {
        woke = woke || shared_->queue.empty();
        shared_->queue.push_back(std::move(*entry));
      } else {
        shared_->backlog.push_back(std::move(*entry));
      }
    }
    shared_->counted();
  }
  if (woke) shared_->waiters->notify_all();
  if (error) return failed(failure_, *error);
  return {};
}

std::optional<std::string> Outbound::next_held() const {
  std::optional<Entry> e;
  {
    std::lock_guard lock(shared_->mu);
    e = shared_->take_held();
    shared_->counted();
  }
  if (!e) return std::nullopt;
  return bytes_of(*e, failure_);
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

dovek_async::Readiness InboundReceiver::readiness() const { return q_->queue.readiness(); }

Inbound inbound(dovek_async::Executor ex, size_t capacity) {
  auto q = std::make_shared<InboundQueue>(std::move(ex), capacity);
  return Inbound{.sender = InboundSender(q), .receiver = InboundReceiver(q)};
}

Channel channel(dovek_async::Executor /*ex*/) {
  FailureSignal failure;
  auto shared = std::make_shared<OutboundReceiver::Shared>(failure.watcher());
  auto link = std::make_shared<Outbound::Link>(shared);
  return Channel{.outbound = Outbound(shared, std::move(link), std::move(failure)),
                 .receiver = OutboundReceiver(shared)};
}

}  // namespace dovek_app_server::transport
