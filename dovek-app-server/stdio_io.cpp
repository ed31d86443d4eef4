#include "dovek-app-server/stdio_io.h"

#include <pthread.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/task.h"
#include "async/waiters.h"
#include "fs/file.h"
#include "rpc/frame.h"

namespace dovek_app_server::stdio_io {

namespace {

constexpr size_t kWriteBatchBytes = 65536;

using transport::TransportError;

// The thread names are cut to the 15 characters Linux keeps.
void name_thread(const char* name) {
  char cut[16] = {};
  std::string_view(name).copy(cut, sizeof cut - 1);
  pthread_setname_np(pthread_self(), cut);
}

// Standard input through a buffer of its own; a large remainder bypasses it.
class BufferedInput final : public dovek_rpc::ByteStream {
 public:
  explicit BufferedInput(int fd) : fd_(fd) {}
  [[nodiscard]] std::expected<size_t, dovek_rpc::FrameError> read_some(char* out, size_t size) override {
    if (pos_ == end_) {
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
  char buf_[INPUT_BUFFER];
  size_t pos_ = 0, end_ = 0;
};

void input_loop(int fd, transport::InboundSender sender) {
  name_thread("app-server-input");
  BufferedInput in(fd);
  for (;;) {
    auto frame = dovek_rpc::read_frame(in);
    if (frame && !*frame) return;  // clean end
    const bool error = !frame.has_value();
    transport::InboundItem item = frame ? transport::InboundItem(std::move(**frame)) : std::unexpected(frame.error());
    if (!sender.send_blocking(std::move(item)) || error) return;
  }
}

// What the output thread and the forwarder share. The thread takes the frames from the queue
// itself, on an event loop of its own, so that a frame crosses to it straight from its sender;
// the forwarder only watches the writes' deadline, and wakes for a frame only when one is late.
struct Output {
  explicit Output(transport::OutboundReceiver frames) : frames(std::move(frames)) {}
  // Taken from on the output thread only; closed from either side (the queue's close is safe).
  transport::OutboundReceiver frames;
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> writing_since;
  // Set once the thread is done: the frames ended (success) or a write failed.
  std::optional<std::expected<void, TransportError>> ended;
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();

  void finish(std::expected<void, TransportError> r) {
    {
      std::lock_guard lock(mu);
      ended = r;
    }
    waiters->notify_all();
  }
};

dovek_async::Async<void> output_loop(int fd, std::shared_ptr<Output> out) {
  name_thread("app-server-output");
  std::expected<void, TransportError> result;
  try {
    for (;;) {
      auto next = out->frames.next();
      auto frame = co_await std::move(next);
      if (!frame) break;
      // Small frames already waiting go out in the same write, under the same deadline: a write
      // per frame cannot keep up with a model that streams its answer in a burst.
      while (frame->size() < kWriteBatchBytes) {
        auto more = out->frames.try_next();
        if (!more) break;
        frame->append(*more);
      }
      {
        std::lock_guard lock(out->mu);
        out->writing_since = std::chrono::steady_clock::now();
      }
      // Nothing else in a serving process writes to this stream, and a lock held here would stay
      // held by a write that never completes, stopping whoever wants it next (the exit's flush).
      const bool ok = dovek_fs::file::write_all(fd, *frame).has_value();
      {
        std::lock_guard lock(out->mu);
        out->writing_since.reset();
      }
      if (!ok) {
        result = std::unexpected(TransportError(TransportError::Kind::Write));
        break;
      }
    }
  } catch (...) {
    result = std::unexpected(TransportError(TransportError::Kind::Write));
  }
  out->frames.close();
  out->finish(result);
}

// Sleeps a timeout at a time while the thread is idle, and until the running write's deadline
// while it writes, so a late write is caught at its deadline without a wake-up per frame.
[[nodiscard]] dovek_async::Async<std::expected<void, TransportError>> forward(
    std::shared_ptr<Output> out, transport::FailureSignal failure, std::chrono::steady_clock::duration timeout) {
  // However the forwarder ends (aborted, timed out), senders fail from then on and an idle thread
  // ends; a thread stuck in its write stays there.
  struct CloseOnExit {
    Output& out;
    ~CloseOnExit() { out.frames.close(); }
  } close_on_exit{*out};
  for (;;) {
    std::chrono::steady_clock::time_point deadline;
    {
      std::lock_guard lock(out->mu);
      if (out->ended) {
        if (!*out->ended) failure.fail(out->ended->error());
        co_return *out->ended;
      }
      const auto now = std::chrono::steady_clock::now();
      if (out->writing_since && now >= *out->writing_since + timeout) break;
      deadline = out->writing_since ? *out->writing_since + timeout : now + timeout;
    }
    std::function<bool()> ended = [out] {
      std::lock_guard lock(out->mu);
      return out->ended.has_value();
    };
    auto race = dovek_async::first_of(dovek_async::wait_until(out->waiters, std::move(ended)),
                                      dovek_async::sleep_until(deadline));
    co_await std::move(race);
  }
  failure.fail(TransportError::Kind::WriteTimeout);
  co_return std::unexpected(TransportError::Kind::WriteTimeout);
}

}  // namespace

std::expected<transport::InboundReceiver, dovek_fs::io::IoError> spawn_reader(dovek_async::Executor ex, int fd) {
  auto [sender, receiver] = transport::inbound(std::move(ex), 1);
  try {
    std::thread(input_loop, fd, std::move(sender)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(dovek_fs::io::IoError::from_errno(e.code().value()));
  }
  return std::move(receiver);
}

std::expected<Forwarder, dovek_fs::io::IoError> spawn_writer_with_timeout(dovek_async::Executor ex, int fd,
                                                                          transport::OutboundReceiver frames,
                                                                          transport::FailureSignal failure,
                                                                          std::chrono::steady_clock::duration timeout) {
  auto out = std::make_shared<Output>(std::move(frames));
  try {
    dovek_async::detach_on_own_thread(output_loop(fd, out));
  } catch (const std::system_error& e) {
    return std::unexpected(dovek_fs::io::IoError::from_errno(e.code().value()));
  }
  return dovek_async::spawn(ex, forward(std::move(out), std::move(failure), timeout));
}

}  // namespace dovek_app_server::stdio_io
