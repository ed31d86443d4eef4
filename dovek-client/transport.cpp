#include "dovek-client/transport.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "async/awaitable.h"
#include "async/fd_stream.h"
#include "async/task.h"
#include "dovek-protocol/v1/codec.h"
#include "fs/unix_socket.h"
#include "rpc/frame.h"

namespace dovek_client::transport {

namespace {

// Small frames already queued go out in one write with the one before them.
constexpr size_t WRITE_BATCH_BYTES = 65536;

// Frames read from a socket through a buffer of our own: a large body goes straight into its
// own buffer.
class SocketFrames {
 public:
  explicit SocketFrames(dovek_async::FdStream& in) : in_(in) {}

  // The next body; none at an orderly end before a frame; unexpected for every failure.
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<std::string>, dovek_rpc::FrameError>> next() {
    unsigned char prefix[4];
    auto got = co_await fill(reinterpret_cast<char*>(prefix), sizeof prefix);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return std::nullopt;
    if (*got < sizeof prefix) co_return std::unexpected(dovek_rpc::FrameError::Read);
    // Checked before anything is allocated for the body.
    auto len = dovek_rpc::body_length(prefix);
    if (!len) co_return std::unexpected(len.error());
    std::string body(*len, '\0');
    auto got_body = co_await fill(body.data(), body.size());
    if (!got_body) co_return std::unexpected(got_body.error());
    if (*got_body < body.size()) co_return std::unexpected(dovek_rpc::FrameError::Read);
    co_return std::move(body);
  }

 private:
  // Up to `size` bytes; fewer only at the end of the stream.
  [[nodiscard]] dovek_async::Async<std::expected<size_t, dovek_rpc::FrameError>> fill(char* out, size_t size) {
    size_t got = 0;
    while (got < size) {
      if (pos_ < end_) {
        const size_t n = std::min(size - got, end_ - pos_);
        std::memcpy(out + got, buf_ + pos_, n);
        pos_ += n;
        got += n;
        continue;
      }
      const bool direct = size - got >= sizeof buf_;
      auto r = co_await in_.read_some(direct ? out + got : buf_, direct ? size - got : sizeof buf_);
      if (r.cancelled()) dovek_async::throw_cancelled();
      if (r.error) co_return std::unexpected(dovek_rpc::FrameError::Read);
      if (r.end || r.bytes == 0) co_return got;
      if (direct) {
        got += r.bytes;
      } else {
        pos_ = 0;
        end_ = r.bytes;
      }
    }
    co_return got;
  }

  dovek_async::FdStream& in_;
  char buf_[16384];
  size_t pos_ = 0, end_ = 0;
};

dovek_async::Async<void> write_frames(std::shared_ptr<dovek_async::FdStream> out, OutgoingReceiver outgoing,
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
    auto write = out->write_all(batch);
    auto wrote = co_await std::move(write);
    if (wrote.cancelled()) dovek_async::throw_cancelled();
    if (wrote.error || wrote.bytes < batch.size() || bad_next) {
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
  if (out->is_open()) {
    dovek_fs::file::Fd fd(out->release());
    (void)dovek_fs::unix_socket::shutdown_write(fd.get());
  }
}

dovek_async::Async<void> read_frames(std::shared_ptr<dovek_async::FdStream> in, IncomingSender incoming) {
  SocketFrames frames(*in);
  for (;;) {
    auto read = frames.next();
    auto r = co_await std::move(read);
    if (!r || !*r) {
      Incoming end = r ? std::unexpected(ClientError::closed()) : std::unexpected(ClientError::transport());
      auto send = incoming.send(std::move(end));
      (void)co_await std::move(send);
      co_return;
    }
    auto send = incoming.send(std::move(**r));
    if (!co_await std::move(send)) co_return;
  }
}

}  // namespace

Frames::Pair Frames::pair(dovek_async::Executor ex) {
  auto [out_tx, out_rx] = queue::channel<dovek_protocol::v1::ClientFrame>(ex, QUEUE_CAPACITY);
  auto [in_tx, in_rx] = queue::channel<Incoming>(ex, QUEUE_CAPACITY);
  return Pair{.frames = Frames{.outgoing = std::move(out_tx), .incoming = std::move(in_rx)},
              .peer = FramePeer{.outgoing = std::move(out_rx), .incoming = std::move(in_tx)}};
}

Frames unix(dovek_async::Executor ex, dovek_fs::file::Fd socket) {
  auto [frames, peer] = Frames::pair(ex);
  // One descriptor for each direction: the two tasks never share a stream object.
  auto write_fd = dovek_fs::unix_socket::duplicate(socket.get());
  if (!write_fd) {
    Incoming lost = std::unexpected(ClientError::transport());
    (void)peer.incoming.try_send(lost);
    return std::move(frames);
  }
  auto in = std::make_shared<dovek_async::FdStream>(ex, socket.release());
  auto out = std::make_shared<dovek_async::FdStream>(ex, *write_fd);
  IncomingSender reader_tx = peer.incoming;
  auto writer =
      dovek_async::spawn(ex, write_frames(std::move(out), std::move(peer.outgoing), std::move(peer.incoming)));
  auto reader = dovek_async::spawn(ex, read_frames(std::move(in), reader_tx));
  // The reader stops even while it waits for bytes once nobody takes what it reads.
  reader_tx.on_receiver_gone([reader] { reader.abort(); });
  return std::move(frames);
}

}  // namespace dovek_client::transport
