#pragma once

// The transport of a server over standard input and output: a plain thread that reads frames
// from the input into the inbound queue, and a thread that takes frames from the outbound queue
// and writes them to the output, watched by a forwarding task that holds each write to a
// deadline. Threads of their own carry the two streams because reads and writes on them block.

#include <chrono>
#include <expected>

#include "async/fwd.h"
#include "async/task.h"
#include "dovek-app-server/transport.h"
#include "fs/io_error.h"

namespace dovek_app_server::stdio_io {

inline constexpr std::chrono::seconds WRITE_TIMEOUT{10};
inline constexpr size_t INPUT_BUFFER = 8192;

using Forwarder = dovek_async::TaskHandle<std::expected<void, transport::TransportError>>;

// Starts the detached input thread on `fd` and returns the inbound receiver (capacity 1), whose
// items the thread hands over one at a time; the end of the input is a clean end. The thread is
// never joined: it may stay blocked in a read after the server is done.
[[nodiscard]] std::expected<transport::InboundReceiver, dovek_fs::io::IoError> spawn_reader(dovek_async::Executor ex,
                                                                                            int fd);

// Starts the output thread, which writes the frames of `frames` to `fd` in order, and on `ex` the
// forwarding task that waits at most `timeout` for each write. The task ends when the frames end
// and are written (success) or at the first failure, which it also records in `failure`; aborting
// it closes `frames`. The thread stays blocked in a write that never completes; it is not waited for.
[[nodiscard]] std::expected<Forwarder, dovek_fs::io::IoError> spawn_writer_with_timeout(
    dovek_async::Executor ex, int fd, transport::OutboundReceiver frames, transport::FailureSignal failure,
    std::chrono::steady_clock::duration timeout = WRITE_TIMEOUT);

}  // namespace dovek_app_server::stdio_io
