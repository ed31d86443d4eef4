#pragma once

// The sending side of one client connection and the connection's failure signal. Everything the
// server says to a client waits in the connection's outbound buffer for its writer. Live sends
// never wait: a client that stops reading fails its connection instead of holding the server up,
// and one that reads, only more slowly than a model streams, gets the stream's text deltas merged
// where they wait behind the full queue: the one place where a stream's deltas merge.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "async/readiness.h"
#include "dovek-app-server/subscribers/delta_join.h"
#include "rpc/frame.h"

namespace dovek_protocol::v1 {
struct ServerFrame;
struct TurnEventNotification;
}  // namespace dovek_protocol::v1

namespace dovek_app_server::transport {

// Frames a connection may hold: in the outbound queue, and live frames in a backlog behind it.
inline constexpr size_t OUTBOUND_CAPACITY = 64;
inline constexpr size_t BACKLOG_LIVE_LIMIT = 256;
// Adjacent text deltas of one item merge by the turn log's rule.
using subscribers::delta_join::join_delta;
using subscribers::delta_join::MERGE_LIMIT_BYTES;

// The error of one connection's transport; small and copyable. Its one-byte code flattens the
// frame errors in: 0 to 4 the frame errors, then 5 RequestDrainTimeout to 11 WriteTimeout.
class TransportError {
 public:
  enum class Kind : uint8_t {
    Frame,
    RequestDrainTimeout,
    UnexpectedCredentialReply,
    RequestQueueFull,
    QueueFull,
    Closed,
    Write,
    WriteTimeout,
  };

  constexpr TransportError(Kind kind) : kind_(kind) {}   // NOLINT(google-explicit-constructor)
  constexpr TransportError(dovek_rpc::FrameError frame)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Frame), frame_(frame) {}

  constexpr Kind kind() const { return kind_; }
  // The wrapped frame error of a Frame.
  constexpr std::optional<dovek_rpc::FrameError> frame() const {
    if (kind_ != Kind::Frame) return std::nullopt;
    return frame_;
  }
  uint8_t code() const;
  // None for a number above 11.
  static std::optional<TransportError> from_code(uint8_t code);
  // "app-server output queue exhausted", ...
  std::string_view to_string() const;

  constexpr bool operator==(const TransportError& o) const {
    return kind_ == o.kind_ && (kind_ != Kind::Frame || frame_ == o.frame_);
  }

 private:
  Kind kind_;
  dovek_rpc::FrameError frame_ = dovek_rpc::FrameError::Read;
};

// The first-error-wins cell of one connection. A copy is another holder of the signal; once
// every holder is gone with no error recorded, waiters get Closed. A watcher waits without
// holding it.
class FailureSignal {
 public:
  FailureSignal();

  // Records `error` unless one is recorded already, and wakes the waiters when it does.
  void fail(TransportError error) const;
  std::optional<TransportError> error() const;
  // The recorded error once there is one; Closed when every holder has gone without one.
  // Per-operation cancellation of the awaiting coroutine ends it with an exception.
  [[nodiscard]] dovek_async::Async<TransportError> wait() const;
  // The same as a source of a wait on several (dovek_async::first_ready).
  dovek_async::Readiness readiness() const;
  // The same signal, not counted as a holder: for a task that waits for the others.
  FailureSignal watcher() const;

  struct Cell;

 private:
  struct Holder;
  std::shared_ptr<Cell> cell_;
  std::shared_ptr<Holder> holder_;
};

struct Channel;
Channel channel(dovek_async::Executor ex);

// Writes what it can of `bytes` at once, without waiting, on whichever thread calls it: the count
// written (0 when nothing goes now), or none when the write failed.
using DirectWrite = std::function<std::optional<size_t>(std::string_view bytes)>;

// The direct write of a socket or a pipe; none for another kind of descriptor.
std::optional<DirectWrite> direct_write_to(int fd);

// The receiving end of the outbound buffer, owned by the connection's writer. Dropping it closes
// the buffer: later sends get Closed.
class OutboundReceiver {
 public:
  OutboundReceiver(OutboundReceiver&&) noexcept;
  OutboundReceiver& operator=(OutboundReceiver&&) noexcept;
  ~OutboundReceiver();

  // The next encoded frame (length prefix included), in order; none once every Outbound is gone
  // and the buffer is empty, or after close.
  [[nodiscard]] dovek_async::Async<std::optional<std::string>> next();
  // The same, followed by the frames already waiting behind it while the whole stays under
  // `up_to` bytes: what one write takes.
  [[nodiscard]] dovek_async::Async<std::optional<std::string>> next_batch(size_t up_to);
  // A frame already waiting, without waiting for one.
  std::optional<std::string> try_next();
  // Lets senders write for the writer while it waits, and spares its thread a wake-up: what a
  // loop sends to an empty buffer, with no write of the writer's in flight, goes out through
  // `write` on that loop, in one write, once the loop has done what it is doing. What `write`
  // does not take stays first for the writer, under its deadline.
  void write_directly(DirectWrite write);
  void close();

  struct Shared;

 private:
  friend Channel channel(dovek_async::Executor ex);
  explicit OutboundReceiver(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// The sending side of one connection; copies address the same connection and each holds it
// open (the receiver sees the end only when the last copy is gone).
class Outbound {
 public:
  // Queues one live frame without waiting. Once the queue is full, frames wait in the backlog,
  // where a text delta joins the held delta of its item just before it (join_delta); the live
  // limit counts the frames held, not the deltas merged. An error is also recorded in the
  // failure signal.
  [[nodiscard]] std::expected<void, TransportError> send(const dovek_protocol::v1::ServerFrame& frame) const;
  // Queues the frames in order, ahead of any live frame sent after this call; what does not fit
  // the queue is held in the backlog, without limit, and moves up as the writer takes frames.
  // An error stops the batch and is recorded in the failure signal.
  [[nodiscard]] std::expected<void, TransportError> send_replay(
      const std::vector<dovek_protocol::v1::ServerFrame>& frames) const;
  // Takes the head of the backlog out, as the writer's taking moves it up; none once the backlog
  // is empty, which ends held mode.
  std::optional<std::string> next_held() const;

  const FailureSignal& failure() const { return failure_; }

 private:
  friend Channel channel(dovek_async::Executor ex);
  struct Link;
  Outbound(std::shared_ptr<OutboundReceiver::Shared> shared, std::shared_ptr<Link> link, FailureSignal failure);
  std::shared_ptr<OutboundReceiver::Shared> shared_;
  std::shared_ptr<Link> link_;
  FailureSignal failure_;
};

struct Channel {
  Outbound outbound;
  OutboundReceiver receiver;
};

// One item read from a client: a frame body, or the error that ended the reading.
using InboundItem = std::expected<std::string, TransportError>;

class InboundQueue;
struct Inbound;
Inbound inbound(dovek_async::Executor ex, size_t capacity);

// The reading side's end of a connection's inbound queue. Dropping it ends the input: the
// connection takes what is waiting, then sees the end.
class InboundSender {
 public:
  InboundSender(InboundSender&&) noexcept;
  InboundSender& operator=(InboundSender&&) noexcept;
  ~InboundSender();
  // Waits for room; false once the connection no longer listens.
  [[nodiscard]] dovek_async::Async<bool> send(InboundItem item) const;
  // The same from a plain thread, which it blocks (never one of the runtime's); false also when
  // `stop` is requested first.
  bool send_blocking(InboundItem item, const std::stop_token& stop = {}) const;

 private:
  friend Inbound inbound(dovek_async::Executor ex, size_t capacity);
  explicit InboundSender(std::shared_ptr<InboundQueue> q) : q_(std::move(q)) {}
  std::shared_ptr<InboundQueue> q_;
};

// The connection's end. Dropping it (or close) makes the reader's sends fail.
class InboundReceiver {
 public:
  InboundReceiver(InboundReceiver&&) noexcept;
  InboundReceiver& operator=(InboundReceiver&&) noexcept;
  ~InboundReceiver();
  // The next item in order; none at the end of the input.
  [[nodiscard]] dovek_async::Async<std::optional<InboundItem>> next();
  // `next` would not wait, as a source of a wait on several (dovek_async::first_ready).
  dovek_async::Readiness readiness() const;
  void close();

 private:
  friend Inbound inbound(dovek_async::Executor ex, size_t capacity);
  explicit InboundReceiver(std::shared_ptr<InboundQueue> q) : q_(std::move(q)) {}
  std::shared_ptr<InboundQueue> q_;
};

struct Inbound {
  InboundSender sender;
  InboundReceiver receiver;
};

// A bounded inbound queue: 16 for daemon clients, 1 for standard input.
Inbound inbound(dovek_async::Executor ex, size_t capacity);

// A new connection's channel: an outbound queue of OUTBOUND_CAPACITY frames, a failure signal
// with no error and no backlog. `ex` is the runtime the channel belongs to.
Channel channel(dovek_async::Executor ex);

}  // namespace dovek_app_server::transport
