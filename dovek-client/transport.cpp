#include "dovek-client/transport.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "async/awaitable.h"
#include "async/fd_stream.h"
#include "async/race.h"
#include "async/task.h"
#include "async/waiters.h"
#include "dovek-client/read_buffer.h"
#include "dovek-protocol/v1/codec.h"
#include "fs/file.h"
#include "fs/unix_socket.h"

namespace dovek_client::transport {

size_t Bodies::iterator::length() const {
  const auto* p = reinterpret_cast<const unsigned char*>(at_);
  return (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
}

Bodies::Bodies(const std::string& body) {
  const auto n = static_cast<uint32_t>(body.size());
  frames_.reserve(kPrefix + body.size());
  for (int shift = 24; shift >= 0; shift -= 8) frames_ += static_cast<char>((n >> shift) & 0xff);
  frames_ += body;
}

Bodies Bodies::framed(std::string frames) {
  Bodies out;
  out.frames_ = std::move(frames);
  return out;
}

namespace {

// Small frames already queued go out in one write with the one before them.
constexpr size_t WRITE_BATCH_BYTES = 65536;

// Written at once while the socket takes it: only a write that has to wait registers the socket
// with the event loop, which would otherwise wake at every frame that arrives on it.
dovek_async::Async<bool> write_batch(dovek_async::Executor ex, dovek_fs::file::Fd& out, std::string_view batch) {
  size_t done = 0;
  auto now = dovek_fs::file::write_all(out.get(), batch, &done);
  if (now) co_return true;
  if (now.error().raw_os_error() != EAGAIN) co_return false;
  dovek_async::FdStream stream(ex, out.release());
  auto write = stream.write_all(batch.substr(done));
  auto wrote = co_await std::move(write);
  out = dovek_fs::file::Fd(stream.release());
  if (wrote.cancelled()) dovek_async::throw_cancelled();
  co_return !wrote.error && wrote.bytes == batch.size() - done;
}

dovek_async::Async<void> write_frames(dovek_async::Executor ex, dovek_fs::file::Fd out, OutgoingReceiver outgoing,
                                      IncomingSender incoming) {
  bool failed = false;
  std::string batch;
  for (;;) {
    auto next = outgoing.next();
    auto frame = co_await std::move(next);
    if (!frame) break;
    auto encoded = dovek_protocol::v1::encode_frame(*frame);
    if (!encoded) {
      failed = true;
      break;
    }
    batch = std::move(*encoded);
    // A frame that cannot be encoded ends the connection after the frames before it went out.
    bool bad_next = false;
    dovek_protocol::v1::ClientFrame more;
    while (batch.size() < WRITE_BATCH_BYTES && outgoing.try_next(more)) {
      auto e = dovek_protocol::v1::encode_frame(more);
      if (!e) {
        bad_next = true;
        break;
      }
      batch += *e;
    }
    auto write = write_batch(ex, out, batch);
    if (!co_await std::move(write) || bad_next) {
      failed = true;
      break;
    }
  }
  // Queued frames are dropped unwritten and later sends fail.
  outgoing.close();
  if (failed) {
    auto send = incoming.send(std::unexpected(ClientError::transport()));
    (void)co_await std::move(send);
  }
  if (out) (void)dovek_fs::unix_socket::shutdown_write(out.get());
}

bool is_notification(std::string_view body) {
  // A server frame holds one field of its oneof, written first: its tag tells the kind.
  constexpr auto tag = static_cast<char>((dovek_protocol::v1::ServerFrame::kNotification << 3) | 2);
  return !body.empty() && body.front() == tag;
}

}  // namespace

struct SocketReader::State {
  dovek_async::Executor ex;
  dovek_fs::file::Fd socket;
  ReadBuffer buffer;
  ReadPace pace;
  // The last read ended with a notification: the next waits for the pace, so that the ones
  // behind it gather in the socket meanwhile.
  bool gather = false;
  // What ends the reading before it starts (a socket that could not be set up).
  std::optional<ClientError> failed;
};

SocketReader::SocketReader(dovek_async::Executor ex, dovek_fs::file::Fd socket, ReadPace pace)
    : state_(
          std::make_unique<State>(State{.ex = std::move(ex), .socket = std::move(socket), .pace = std::move(pace)})) {}
SocketReader::SocketReader(SocketReader&&) noexcept = default;
SocketReader& SocketReader::operator=(SocketReader&&) noexcept = default;
SocketReader::~SocketReader() = default;

dovek_async::Async<Incoming> SocketReader::next(const IncomingReceiver* also) {
  State& s = *state_;
  if (s.failed) co_return std::unexpected(*s.failed);
  // A notification with nothing behind it yet: the next ones gather in the socket until the
  // front end's next frame, which is all its screen can show of them.
  if (std::exchange(s.gather, false)) {
    const auto now = std::chrono::steady_clock::now();
    if (const auto at = s.pace(now); at > now) {
      auto pause = dovek_async::sleep_until(at);
      co_await std::move(pause);
    }
  }
  for (;;) {
    // Read at once, outside the event loop: only a socket with nothing to read is watched, so
    // that the frames that arrive while they gather wake nobody.
    auto got = s.buffer.read(s.socket.get());
    if (!got && got.error().raw_os_error() == EAGAIN) {
      dovek_async::FdStream stream(s.ex, s.socket.release());
      std::error_code waited;
      if (also) {
        // Looked at, not taken: an item taken by a wait that loses the race would be lost.
        auto bytes = [&]() -> dovek_async::Async<void> {
          auto op = stream.wait_readable();
          waited = co_await std::move(op);
        };
        auto race =
            dovek_async::first_of(bytes(), dovek_async::wait_until(also->waiters(), [also] { return also->ready(); }));
        co_await std::move(race);
      } else {
        auto wait = stream.wait_readable();
        waited = co_await std::move(wait);
      }
      s.socket = dovek_fs::file::Fd(stream.release());
      if (also && also->ready()) {
        Incoming item;
        if (!also->try_next(item)) co_return std::unexpected(ClientError::closed());
        co_return item;
      }
      if (waited == std::errc::operation_canceled) dovek_async::throw_cancelled();
      continue;
    }
    if (!got || *got == 0) {
      // The end is clean only between frames.
      s.failed = got && s.buffer.empty() ? ClientError::closed() : ClientError::transport();
      co_return std::unexpected(*s.failed);
    }
    auto taken = s.buffer.take();
    if (taken.bad) s.failed = ClientError::transport();
    if (!taken.bodies) {
      if (taken.bad) co_return std::unexpected(*s.failed);
      continue;
    }
    // Only once the socket is read empty: what it still holds is read at once, however long
    // the wait for the next frame.
    s.gather = s.pace && !taken.bad && is_notification(s.buffer.last_body()) && s.buffer.empty() && s.buffer.drained();
    co_return std::move(*taken.bodies);
  }
}

namespace {

// Hands what the reader reads to the queue, holding back while the queue is full.
dovek_async::Async<void> read_frames(SocketReader reader, IncomingSender incoming) {
  for (;;) {
    auto next = reader.next();
    Incoming item = co_await std::move(next);
    const bool last = !item.has_value();
    // Without a wait while there is room: a waiting send costs a trip through the event loop.
    if (auto sent = incoming.try_send(item); sent == dovek_async::TrySend::Closed) {
      co_return;
    } else if (sent == dovek_async::TrySend::Full) {
      auto send = incoming.send(std::move(item));
      if (!co_await std::move(send)) co_return;
    }
    if (last) co_return;
  }
}

}  // namespace

namespace {

Frames::Pair make_pair(const dovek_async::Executor& ex, size_t incoming) {
  auto [out_tx, out_rx] = queue::channel<dovek_protocol::v1::ClientFrame>(ex, QUEUE_CAPACITY);
  auto [in_tx, in_rx] = queue::channel<Incoming>(ex, incoming);
  return Frames::Pair{.frames = Frames{.outgoing = std::move(out_tx), .incoming = std::move(in_rx)},
                      .peer = FramePeer{.outgoing = std::move(out_rx), .incoming = std::move(in_tx)}};
}

// The reads whose frames may wait in the client's queue (a read takes 16 KiB, or one large frame)
// before the reader stops reading: the socket then fills and holds the server back.
constexpr size_t INCOMING_READS = 8;

}  // namespace

Frames::Pair Frames::pair(dovek_async::Executor ex) { return make_pair(ex, QUEUE_CAPACITY); }

Socket unix_socket(dovek_async::Executor ex, dovek_fs::file::Fd socket, ReadPace pace) {
  auto [frames, peer] = make_pair(ex, INCOMING_READS);
  // One descriptor for each direction: the writer and the reader never share a stream object.
  // Neither may block the event loop.
  auto write_fd = dovek_fs::unix_socket::duplicate(socket.get());
  dovek_fs::file::Fd out(write_fd.value_or(-1));
  if (!out || !dovek_fs::unix_socket::set_nonblocking(socket.get())) {
    // A reader of no descriptor fails its first read.
    return Socket{.frames = std::move(frames), .reader = SocketReader(ex, dovek_fs::file::Fd(-1))};
  }
  dovek_async::detach(ex, write_frames(ex, std::move(out), std::move(peer.outgoing), std::move(peer.incoming)));
  return Socket{.frames = std::move(frames), .reader = SocketReader(ex, std::move(socket), std::move(pace))};
}

Frames unix(dovek_async::Executor ex, dovek_fs::file::Fd socket) {
  auto [frames, peer] = make_pair(ex, INCOMING_READS);
  auto write_fd = dovek_fs::unix_socket::duplicate(socket.get());
  dovek_fs::file::Fd out(write_fd.value_or(-1));
  if (!out || !dovek_fs::unix_socket::set_nonblocking(socket.get())) {
    Incoming lost = std::unexpected(ClientError::transport());
    (void)peer.incoming.try_send(lost);
    return std::move(frames);
  }
  IncomingSender reader_tx = peer.incoming;
  auto writer =
      dovek_async::spawn(ex, write_frames(ex, std::move(out), std::move(peer.outgoing), std::move(peer.incoming)));
  auto reader = dovek_async::spawn(ex, read_frames(SocketReader(ex, std::move(socket)), reader_tx));
  // The reader stops even while it waits for bytes once nobody takes what it reads.
  reader_tx.on_receiver_gone([reader] { reader.abort(); });
  return std::move(frames);
}

}  // namespace dovek_client::transport
