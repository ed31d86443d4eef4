#include "dovek-app-server/stdio_io.h"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "fs/file.h"
#include "rpc/frame.h"

namespace dovek_app_server::stdio_io {

namespace {

constexpr size_t kWriteBatchBytes = 65536;

using transport::TransportError;

// The thread names are cut to the 15 characters Linux keeps.
void name_thread(const char* name) {
  char cut[16] = {};
  std::strncpy(cut, name, sizeof cut - 1);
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

// One written frame's answer, from the output thread to the forwarder.
struct ReplySlot {
  explicit ReplySlot(dovek_async::Executor ex) : wake(std::move(ex)) {}
  std::mutex mu;
  // Set once: the write's result, or Write when the thread let the slot go unanswered.
  std::optional<std::expected<void, TransportError>> result;
  dovek_async::Wakeup wake;

  void answer(std::expected<void, TransportError> r) {
    {
      std::lock_guard lock(mu);
      if (result) return;
      result = r;
    }
    wake.notify();
  }
};

struct HandOver {
  std::string frame;
  std::shared_ptr<ReplySlot> reply;
};

// The capacity-1 queue between the forwarder and the output thread.
struct HandOverQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<HandOver> item;
  bool closed = false;  // the forwarder is done
  bool thread_gone = false;

  // Without waiting; false when full or the thread is gone.
  bool try_put(HandOver h) {
    {
      std::lock_guard lock(mu);
      if (thread_gone || closed || item) return false;
      item = std::move(h);
    }
    cv.notify_one();
    return true;
  }
  std::optional<HandOver> take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return item.has_value() || closed; });
    if (!item) return std::nullopt;
    auto h = std::move(item);
    item.reset();
    return h;
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

void output_loop(int fd, std::shared_ptr<HandOverQueue> q) {
  name_thread("app-server-output");
  for (;;) {
    auto h = q->take();
    if (!h) break;
    // Nothing else in a serving process writes to this stream, and a lock held here would stay
    // held by a write that never completes, stopping whoever wants it next (the exit's flush).
    const bool ok = dovek_fs::file::write_all(fd, h->frame).has_value();
    h->reply->answer(ok ? std::expected<void, TransportError>{}
                        : std::unexpected(TransportError(TransportError::Kind::Write)));
    if (!ok) break;
  }
  std::lock_guard lock(q->mu);
  q->thread_gone = true;
  // A frame handed over but never written is answered as a failed write.
  if (q->item) q->item->reply->answer(std::unexpected(TransportError(TransportError::Kind::Write)));
}

dovek_async::Async<void> await_reply(std::shared_ptr<ReplySlot> slot) {
  for (;;) {
    {
      std::lock_guard lock(slot->mu);
      if (slot->result) co_return;
    }
    auto op = slot->wake.wait();
    co_await std::move(op);
  }
}

[[nodiscard]] dovek_async::Async<std::expected<void, TransportError>> forward(
    transport::OutboundReceiver frames, transport::FailureSignal failure, std::shared_ptr<HandOverQueue> q,
    std::chrono::steady_clock::duration timeout) {
  struct CloseOnExit {
    std::shared_ptr<HandOverQueue> q;
    transport::OutboundReceiver& frames;
    ~CloseOnExit() {
      q->close();
      frames.close();
    }
  } close_on_exit{q, frames};
  auto ex = co_await dovek_async::current_executor();
  for (;;) {
    auto next = frames.next();
    auto frame = co_await std::move(next);
    if (!frame) co_return std::expected<void, TransportError>{};
    // Small frames already waiting go out in the same write, under the same deadline: a thread
    // hand-over per frame cannot keep up with a model that streams its answer in a burst.
    while (frame->size() < kWriteBatchBytes) {
      auto more = frames.try_next();
      if (!more) break;
      frame->append(*more);
    }
    auto slot = std::make_shared<ReplySlot>(ex);
    std::expected<void, TransportError> result;
    if (!q->try_put(HandOver{.frame = std::move(*frame), .reply = slot})) {
      result = std::unexpected(TransportError::Kind::Write);
    } else {
      auto race = dovek_async::first_of(await_reply(slot), dovek_async::sleep_for(timeout));
      if (co_await std::move(race) == 1) {
        result = std::unexpected(TransportError::Kind::WriteTimeout);
      } else {
        std::lock_guard lock(slot->mu);
        result = *slot->result;
      }
    }
    if (!result) {
      failure.fail(result.error());
      co_return result;
    }
  }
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
  auto q = std::make_shared<HandOverQueue>();
  try {
    std::thread(output_loop, fd, q).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(dovek_fs::io::IoError::from_errno(e.code().value()));
  }
  return dovek_async::spawn(ex, forward(std::move(frames), std::move(failure), q, timeout));
}

}  // namespace dovek_app_server::stdio_io
