#pragma once

// The daemon's side of its clients: the loop that accepts connections on the control socket and
// reaps finished ones, the connection limit, and the per-client task that joins a socket to a
// server connection through a reader task and a writer task.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>

#include "async/fwd.h"
#include "async/readiness.h"
#include "dovek-app-server/error.h"

namespace dovek_async {
class UnixListener;
class FdStream;
class Waiters;
}  // namespace dovek_async

namespace dovek_app_server::server {
class Server;
}
namespace dovek_app_server::transport {
class OutboundReceiver;
class TransportError;
}  // namespace dovek_app_server::transport

namespace dovek_app_server::daemon {

inline constexpr size_t MAX_CLIENTS = 32;
inline constexpr size_t INBOUND_CAPACITY = 16;
inline constexpr std::chrono::seconds WRITE_DEADLINE{10};
// A frame's bytes, once its first has come, must all come within this: a client that stops in the
// middle of a frame would otherwise hold one of the MAX_CLIENTS slots for as long as it likes.
inline constexpr std::chrono::seconds FRAME_DEADLINE{10};
// The daemon runs a loop per processor, at least two and at most this many: its clients and their
// sessions spread over two while those have time to spare and hold fewer than
// dovek_async::SEATS_PER_LOOP, and over more as loops get busy or full (dovek_async::take_seat).
// Sixteen: with 32 sessions streaming at full speed, a loop per processor of a 15-processor machine
// served 8 % more deltas a second than eight loops did, for the same processor time a delta.
inline constexpr unsigned MAX_LOOPS = 16;

// The loops of the daemon's runtime on this machine.
unsigned loop_count();

// The daemon's shutdown flag, watched by every client's reader. Copies share it.
class ShutdownFlag {
 public:
  ShutdownFlag();
  void set() const;
  bool is_set() const;
  // Completes once the flag is set.
  [[nodiscard]] dovek_async::Async<void> wait() const;
  // Set, as a source of a wait on several (dovek_async::first_ready).
  dovek_async::Readiness readiness() const;

 private:
  struct Cell;
  std::shared_ptr<Cell> cell_;
};

// The limits of the loop; tests shorten the deadline here.
struct Options {
  std::chrono::steady_clock::duration write_deadline = WRITE_DEADLINE;
  // How long a finished connection's writer gets to write out what is queued.
  std::chrono::steady_clock::duration drain_deadline = WRITE_DEADLINE;
  // How long a frame may take to arrive whole once its first byte has come.
  std::chrono::steady_clock::duration frame_deadline = FRAME_DEADLINE;
};

// Accepts until the flag is set (success) or an accept fails (Io; the flag is set then). Either
// way it returns once every client task has ended. Each client runs in a task of its own; at most
// MAX_CLIENTS run at once and a further one is closed unanswered.
[[nodiscard]] dovek_async::Async<std::expected<void, error::Error>> serve(std::shared_ptr<server::Server> server,
                                                                          dovek_async::UnixListener listener,
                                                                          ShutdownFlag shutdown, Options options = {});

// The writer of one client: every frame of `frames` whole onto `out` within `deadline`, until none
// is left (success); small frames already queued share one write and its deadline. A write error or a write that takes
// nothing is Write, the deadline WriteTimeout. The sending direction of `out` is shut down however it ends.
[[nodiscard]] dovek_async::Async<std::expected<void, transport::TransportError>> write_frames(
    dovek_async::FdStream& out, transport::OutboundReceiver& frames, std::chrono::steady_clock::duration deadline);

}  // namespace dovek_app_server::daemon
