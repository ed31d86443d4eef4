#include "dovek-app-server/daemon.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "async/awaitable.h"
#include "async/fd_stream.h"
#include "async/loop_seat.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/unix_listener.h"
#include "async/waiters.h"
#include "dovek-app-server/server.h"
#include "dovek-app-server/transport.h"
#include "fs/unix_socket.h"
#include "log/log.h"
#include "rpc/frame.h"
#include "rpc/frame_reader.h"

namespace dovek_app_server::daemon {

namespace {

constexpr std::string_view TARGET = "dovek_app_server::daemon";
constexpr size_t WRITE_BATCH_BYTES = 65536;

using transport::TransportError;

dovek_async::Async<void> read_frames(std::shared_ptr<dovek_async::FdStream> in, transport::InboundSender sender,
                                     ShutdownFlag shutdown, std::chrono::steady_clock::duration frame_deadline) {
  using Read = std::expected<std::optional<std::string>, dovek_rpc::FrameError>;
  dovek_rpc::FrameReader reader(*in);
  for (;;) {
    // Between frames a client may stay silent as long as it likes.
    std::optional<std::expected<bool, dovek_rpc::FrameError>> begun;
    auto waiting = dovek_async::first_of(dovek_async::quiet_until(shutdown.readiness()),
                                         dovek_async::into(reader.await_bytes(), begun));
    if (co_await std::move(waiting) == 0) co_return;
    if (*begun && !**begun) co_return;  // clean end
    Read r = std::unexpected(dovek_rpc::FrameError::Read);
    if (!*begun) {
      r = std::unexpected(begun->error());
    } else if (reader.frame_buffered()) {
      auto op = reader.next();  // no read, so no timer either
      r = co_await std::move(op);
    } else {
      // Once a frame has begun, the rest of it must come within the deadline; one that does not
      // fails as a read does.
      std::optional<Read> item;
      auto race =
          dovek_async::first_of(dovek_async::quiet_until(shutdown.readiness()), dovek_async::into(reader.next(), item),
                                dovek_async::quiet_sleep_for(frame_deadline));
      const size_t first = co_await std::move(race);
      if (first == 0) co_return;
      if (first == 1) r = std::move(*item);
    }
    if (r && !*r) co_return;  // clean end
    transport::InboundItem next =
        r ? transport::InboundItem(std::move(**r)) : std::unexpected(TransportError(r.error()));
    const bool error = !r.has_value();
    if (!co_await sender.send(std::move(next)) || error) co_return;
  }
}

struct ClientTask {
  // Set by the task itself as its last step, before it wakes the loop.
  std::shared_ptr<std::atomic<bool>> done;
  dovek_async::TaskHandle<void> task;
};

dovek_async::Async<void> run_client(std::shared_ptr<server::Server> server, int fd, ShutdownFlag shutdown,
                                    Options options) {
  // A probe that hung up after it was accepted leaves its slot at once, without the connection's
  // set-up on the blocking pool.
  if (dovek_fs::unix_socket::peer_gone_silent(fd)) {
    dovek_fs::file::Fd closing(fd);
    co_return;
  }
  auto ex = co_await dovek_async::current_executor();
  auto write_fd = dovek_fs::unix_socket::duplicate(fd);
  if (!write_fd) {
    dovek_fs::file::Fd closing(fd);
    dovek_log::debug(TARGET, "daemon client ended", {{"error", write_fd.error().message()}});
    co_return;
  }
  // One descriptor for each direction's user: the reader and the writer run on tasks of their own.
  auto in = std::make_shared<dovek_async::FdStream>(ex, fd);
  auto out = std::make_shared<dovek_async::FdStream>(ex, *write_fd);

  auto [sender, receiver] = transport::inbound(ex, INBOUND_CAPACITY);
  auto connected = co_await server->connect(std::move(receiver), /*remote=*/false, server->credentials());
  if (!connected) {
    dovek_log::debug(TARGET, "daemon client ended", {{"error", connected.error().to_string()}});
    co_return;
  }
  auto reader = dovek_async::spawn(ex, read_frames(in, std::move(sender), shutdown, options.frame_deadline));
  auto frames = std::make_shared<transport::OutboundReceiver>(std::move(connected->receiver));
  // The writer's own descriptor: written only while the writer waits, and closed only once the
  // frames are (write_frames).
  if (auto direct = transport::direct_write_to(*write_fd)) frames->write_directly(std::move(*direct));
  auto write = [](std::shared_ptr<dovek_async::FdStream> out, std::shared_ptr<transport::OutboundReceiver> frames,
                  std::chrono::steady_clock::duration deadline) -> dovek_async::Async<void> {
    auto op = write_frames(*out, *frames, deadline);
    (void)co_await std::move(op);
  };
  auto writer = dovek_async::spawn(ex, write(out, frames, options.write_deadline));

  server::ConnectionResult result = std::unexpected(TransportError::Kind::Closed);
  try {
    result = co_await connected->task.join();
  } catch (...) {
  }
  reader.abort();
  auto drained = dovek_async::first_of(writer.join(), dovek_async::quiet_sleep_for(options.drain_deadline));
  if (co_await std::move(drained) == 1) writer.abort();
  try {
    co_await writer.join();
  } catch (...) {
  }
  try {
    co_await reader.join();
  } catch (...) {
  }
  if (!result) {
    error::Error e = error::Error::Transport{result.error()};
    dovek_log::debug(TARGET, "daemon client ended", {{"error", e.to_string()}});
  }
}

// Every reader stops at the flag: each client ends as if it had closed its socket, and its
// writer gets its drain time; this waits for all of them.
dovek_async::Async<void> end_clients(std::list<ClientTask>& clients, const ShutdownFlag& shutdown) {
  shutdown.set();
  for (auto& c : clients) {
    try {
      auto op = c.task.join();
      co_await std::move(op);
    } catch (...) {
    }
  }
  clients.clear();
}

}  // namespace

unsigned loop_count() { return std::clamp(std::thread::hardware_concurrency(), 2u, MAX_LOOPS); }

struct ShutdownFlag::Cell {
  std::atomic<bool> set{false};
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
};

ShutdownFlag::ShutdownFlag() : cell_(std::make_shared<Cell>()) {}

void ShutdownFlag::set() const {
  cell_->set.store(true);
  cell_->waiters->notify_all();
}

bool ShutdownFlag::is_set() const { return cell_->set.load(); }

dovek_async::Async<void> ShutdownFlag::wait() const {
  auto cell = cell_;
  auto op = dovek_async::wait_until(cell->waiters, [cell] { return cell->set.load(); });
  co_await std::move(op);
}

dovek_async::Readiness ShutdownFlag::readiness() const {
  return {.waiters = cell_->waiters, .ready = [cell = cell_] { return cell->set.load(); }};
}

dovek_async::Async<std::expected<void, TransportError>> write_frames(dovek_async::FdStream& out,
                                                                     transport::OutboundReceiver& frames,
                                                                     std::chrono::steady_clock::duration deadline) {
  // However this ends, aborted too, the queue closes before the descriptor can go: a sender's
  // write for it waits for the close or sees it.
  struct CloseOnExit {
    transport::OutboundReceiver& frames;
    ~CloseOnExit() { frames.close(); }
  } close_on_exit{frames};
  std::expected<void, TransportError> result;
  for (;;) {
    // Small frames already waiting go out in the same write, under the same deadline.
    auto next = frames.next_batch(WRITE_BATCH_BYTES);
    auto frame = co_await std::move(next);
    if (!frame) break;
    std::optional<dovek_async::IoResult> wrote;
    auto race =
        dovek_async::first_of(dovek_async::into(out.write_all(*frame), wrote), dovek_async::quiet_sleep_for(deadline));
    if (co_await std::move(race) == 1) {
      result = std::unexpected(TransportError::Kind::WriteTimeout);
      break;
    }
    if (wrote->error || wrote->bytes < frame->size()) {
      result = std::unexpected(TransportError::Kind::Write);
      break;
    }
  }
  // The writer's end is the client's end of the stream; its queue goes with it.
  frames.close();
  if (out.is_open()) {
    int fd = out.release();
    (void)dovek_fs::unix_socket::shutdown_write(fd);
    dovek_fs::file::Fd closing(fd);
  }
  co_return result;
}

dovek_async::Async<std::expected<void, error::Error>> serve(std::shared_ptr<server::Server> server,
                                                            dovek_async::UnixListener listener, ShutdownFlag shutdown,
                                                            Options options) {
  auto ex = co_await dovek_async::current_executor();
  const uint32_t own_uid = dovek_fs::unix_socket::own_uid();
  // Touched only by this loop: accept adds, the loop reaps.
  std::list<ClientTask> clients;
  auto reaped = std::make_shared<dovek_async::Waiters>();
  auto any_done = [&clients] {
    for (const auto& c : clients)
      if (c.done->load()) return true;
    return false;
  };
  for (;;) {
    clients.remove_if([](const ClientTask& c) { return c.done->load(); });
    std::optional<std::expected<int, std::error_code>> accepted;
    auto race = dovek_async::first_of(dovek_async::into(listener.accept(), accepted),
                                      dovek_async::quiet_until(shutdown.readiness()),
                                      dovek_async::quiet_until({.waiters = reaped, .ready = any_done}));
    size_t first = co_await std::move(race);
    // A losing accept may still have completed with a connection: it is not dropped unanswered.
    const bool connection = accepted && accepted->has_value();
    if (first == 1) {
      if (connection) dovek_fs::file::Fd closing(**accepted);
      auto op = end_clients(clients, shutdown);
      co_await std::move(op);
      co_return std::expected<void, error::Error>{};
    }
    if (first == 2 && !connection) continue;
    auto& r = *accepted;
    if (!r) {
      auto op = end_clients(clients, shutdown);
      co_await std::move(op);
      co_return std::unexpected(error::Error::Io{r.error().message()});
    }
    int fd = *r;
    auto peer = dovek_fs::unix_socket::peer_uid(fd);
    if (!peer || *peer != own_uid) {
      // The socket's mode keeps other users out; a peer of another user is refused all the same.
      dovek_fs::file::Fd closing(fd);
      dovek_log::warn(TARGET, "closing a daemon client of another user", {});
      continue;
    }
    // A caller that only looked whether the daemon accepts (a starter's or a reconnecting chat's
    // probe) has hung up by now: counted, a burst of them took the slots of the clients that
    // follow, which were then refused though fewer than the limit were being served.
    if (dovek_fs::unix_socket::peer_gone_silent(fd)) {
      dovek_fs::file::Fd closing(fd);
      continue;
    }
    clients.remove_if([](const ClientTask& c) { return c.done->load(); });
    if (clients.size() >= MAX_CLIENTS) {
      dovek_fs::file::Fd closing(fd);
      dovek_log::warn(TARGET, "closing a daemon client past the connection limit", {});
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Each client on the least taken loop in use: what it reads and writes, and the session it
    // starts there, share that loop's thread and no other's.
    std::optional<dovek_async::LoopSeat> seat;
    if (auto* runtime = server->origin().runtime) seat = dovek_async::take_seat(*runtime, std::nullopt);
    auto body = [](std::shared_ptr<server::Server> server, int fd, ShutdownFlag shutdown, Options options,
                   std::shared_ptr<std::atomic<bool>> done, std::shared_ptr<dovek_async::Waiters> reaped,
                   std::shared_ptr<const void> seat) -> dovek_async::Async<void> {
      auto op = run_client(std::move(server), fd, std::move(shutdown), options);
      co_await std::move(op);
      seat.reset();
      done->store(true);
      reaped->notify_all();
    };
    auto task = dovek_async::spawn(seat ? seat->loop.executor() : ex,
                                   body(server, fd, shutdown, options, done, reaped, seat ? seat->held : nullptr));
    clients.push_back(ClientTask{.done = std::move(done), .task = std::move(task)});
  }
}

}  // namespace dovek_app_server::daemon
