#include "dovek-app-server/stdio_io.h"

#include <cstring>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/task.h"
#include "async/thread.h"
#include "fs/file.h"
#include "rpc/frame.h"

namespace dovek_app_server::stdio_io {

namespace {

constexpr size_t kWriteBatchBytes = 65536;
// A pipe that polls writable takes this much without blocking.
constexpr size_t kWriteChunk = 4096;

using transport::TransportError;

// Standard input through a buffer of its own; a large remainder bypasses it. Each read waits for
// the input and the thread's stop together; a stop reads as the end.
class BufferedInput final : public dovek_rpc::ByteStream {
 public:
  BufferedInput(int fd, dovek_async::StopEvent& stop) : fd_(fd), stop_(stop) {}
  [[nodiscard]] std::expected<size_t, dovek_rpc::FrameError> read_some(char* out, size_t size) override {
    if (pos_ == end_) {
      if (stop_.wait(fd_, /*writable=*/false) != dovek_async::StopEvent::Wait::Ready) return 0;
      if (size >= sizeof buf_) return dovek_rpc::FdStream(fd_).read_some(out, size);
      auto r = dovek_rpc::FdStream(fd_).read_some(buf_, sizeof buf_);
      if (!r) return r;
      pos_ = 0;
      end_ = *r;
      if (end_ == 0) return 0;
    }
    size_t n = std::min(size, end_ - pos_);
    std::memcpy(out, buf_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  int fd_;
  dovek_async::StopEvent& stop_;
  char buf_[INPUT_BUFFER];
  size_t pos_ = 0, end_ = 0;
};

void input_loop(int fd, const transport::InboundSender& sender, const std::stop_token& stop) {
  dovek_async::StopEvent event(stop);
  BufferedInput in(fd, event);
  for (;;) {
    auto frame = dovek_rpc::read_frame(in);
    if (event.stop_requested()) return;
    if (frame && !*frame) return;  // clean end
    const bool error = !frame.has_value();
    transport::InboundItem item = frame ? transport::InboundItem(std::move(**frame)) : std::unexpected(frame.error());
    if (!sender.send_blocking(std::move(item), stop) || error) return;
  }
}

// What the output thread and the forwarder share. The thread takes the frames from the queue
// itself, on an event loop of its own, so that a frame crosses to it straight from its sender,
// and holds each write to its deadline; the forwarder only waits for its end, which the thread
// sends it as its last act.
struct Output {
  Output(transport::OutboundReceiver frames, transport::FailureSignal failure)
      : frames(std::move(frames)), failure(std::move(failure)) {}
  // Taken from on the output thread only; closed from either side (the queue's close is safe).
  transport::OutboundReceiver frames;
  // The connection's failure, as a watcher: a failed write is recorded here before the queue
  // closes, so that a frame sent after the close fails with the write's error, not as Closed.
  transport::FailureSignal failure;
  // The thread's end: the frames ended (success) or a write failed.
  dovek_async::Queue<std::expected<void, TransportError>> ended{1};
  // Set before the forwarder starts; asked to stop when the forwarder ends first.
  dovek_async::OwnedThread thread;

  void finish(std::expected<void, TransportError> r) { (void)ended.try_send(r); }
};

// Writes `bytes` by pieces that the descriptor takes without blocking, each once it is writable,
// all by `deadline`; a stop ends it as a failed write.
[[nodiscard]] std::expected<void, TransportError> write_by(int fd, std::string_view bytes,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           dovek_async::StopEvent& stop) {
  while (!bytes.empty()) {
    switch (stop.wait(fd, /*writable=*/true, deadline)) {
      case dovek_async::StopEvent::Wait::Ready:
        break;
      case dovek_async::StopEvent::Wait::TimedOut:
        return std::unexpected(TransportError::Kind::WriteTimeout);
      case dovek_async::StopEvent::Wait::Stopped:
        return std::unexpected(TransportError::Kind::Write);
    }
    auto piece = bytes.substr(0, kWriteChunk);
    if (!dovek_fs::file::write_all(fd, piece)) return std::unexpected(TransportError::Kind::Write);
    bytes.remove_prefix(piece.size());
  }
  return {};
}

dovek_async::Async<void> output_loop(int fd, std::shared_ptr<Output> out, std::chrono::steady_clock::duration timeout,
                                     std::stop_token stop) {
  dovek_async::StopEvent event(stop);
  if (auto direct = transport::direct_write_to(fd)) out->frames.write_directly(std::move(*direct));
  std::expected<void, TransportError> result;
  try {
    for (;;) {
      // Small frames already waiting go out in the same write, under the same deadline: a write
      // per frame cannot keep up with a model that streams its answer in a burst.
      auto next = out->frames.next_batch(kWriteBatchBytes);
      auto frame = co_await std::move(next);
      if (!frame) break;
      // Nothing else in a serving process writes to this stream, and a lock held here would stay
      // held by a write that never completes, stopping whoever wants it next (the exit's flush).
      result = write_by(fd, *frame, std::chrono::steady_clock::now() + timeout, event);
      if (!result) break;
    }
  } catch (...) {
    result = std::unexpected(TransportError(TransportError::Kind::Write));
  }
  if (!result) out->failure.fail(result.error());
  out->frames.close();
  out->finish(result);
}

void run_output(int fd, const std::shared_ptr<Output>& out, std::chrono::steady_clock::duration timeout,
                const std::stop_token& stop) {
  // A stop (the forwarder's end, the runtime's) ends a wait for the next frame too.
  std::stop_callback close_on_stop(stop, [out] { out->frames.close(); });
  dovek_async::run_here(output_loop(fd, out, timeout, stop));
}

// Waits for the output thread's end; however the forwarder ends (aborted), senders fail from then
// on and the thread is asked to stop, which ends a wait and a write alike.
[[nodiscard]] dovek_async::Async<std::expected<void, TransportError>> forward(std::shared_ptr<Output> out,
                                                                              transport::FailureSignal failure) {
  struct StopOnExit {
    Output& out;
    ~StopOnExit() {
      out.frames.close();
      out.thread.request_stop();
    }
  } stop_on_exit{*out};
  auto receiving = out->ended.receive();
  auto ended = co_await std::move(receiving);
  // Never closed: the thread sends its end before anything can take the queue away.
  std::expected<void, TransportError> result =
      ended ? *ended : std::expected<void, TransportError>(std::unexpected(TransportError::Kind::Write));
  if (!result) failure.fail(result.error());
  co_return result;
}

}  // namespace

std::expected<transport::InboundReceiver, dovek_fs::io::IoError> spawn_reader(dovek_async::Executor ex, int fd) {
  auto [sender, receiver] = transport::inbound(ex, 1);
  try {
    auto held = std::make_shared<transport::InboundSender>(std::move(sender));
    // The sender goes with the thread's function, as it returns: the connection sees the end.
    dovek_async::spawn_thread(ex, "app-server-input",
                              [fd, held](std::stop_token stop) { input_loop(fd, *held, stop); });
  } catch (const std::system_error& e) {
    return std::unexpected(dovek_fs::io::IoError::from_errno(e.code().value()));
  }
  return std::move(receiver);
}

std::expected<Forwarder, dovek_fs::io::IoError> spawn_writer_with_timeout(dovek_async::Executor ex, int fd,
                                                                          transport::OutboundReceiver frames,
                                                                          transport::FailureSignal failure,
                                                                          std::chrono::steady_clock::duration timeout) {
  auto out = std::make_shared<Output>(std::move(frames), failure.watcher());
  try {
    out->thread = dovek_async::spawn_thread(
        ex, "app-server-output", [fd, out, timeout](std::stop_token stop) { run_output(fd, out, timeout, stop); });
  } catch (const std::system_error& e) {
    return std::unexpected(dovek_fs::io::IoError::from_errno(e.code().value()));
  }
  return dovek_async::spawn(ex, forward(std::move(out), std::move(failure)));
}

}  // namespace dovek_app_server::stdio_io
