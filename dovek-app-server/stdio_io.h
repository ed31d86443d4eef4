#pragma once

// The transport of a server over standard input and output: a thread that reads frames from the
// input into the inbound queue, and a thread that takes frames from the outbound queue and writes
// them to the output, each write held to a deadline, whose end a forwarding task awaits. Threads
// of their own carry the two streams because reads and writes on them block; both are the
// runtime's, and each waits on its descriptor and its stop together, so that it ends when asked.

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

// Starts the input thread on `fd` (a thread of the runtime of `ex`) and returns the inbound
// receiver (capacity 1), whose items the thread hands over one at a time; the end of the input is
// a clean end. The runtime's end stops and joins it.
[[nodiscard]] std::expected<transport::InboundReceiver, dovek_fs::io::IoError> spawn_reader(dovek_async::Executor ex,
                                                                                            int fd);

// Starts the output thread, which writes the frames of `frames` to `fd` in order and gives each
// write at most `timeout`, and on `ex` the forwarding task that awaits it. The task ends when the
// frames end and are written (success) or at the first failure, which it also records in
// `failure`; aborting it closes `frames` and stops the thread, also in the middle of a write.
[[nodiscard]] std::expected<Forwarder, dovek_fs::io::IoError> spawn_writer_with_timeout(
    dovek_async::Executor ex, int fd, transport::OutboundReceiver frames, transport::FailureSignal failure,
    std::chrono::steady_clock::duration timeout = WRITE_TIMEOUT);

}  // namespace dovek_app_server::stdio_io
