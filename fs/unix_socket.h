#pragma once

// Unix-domain stream sockets by path: the listening end the daemon binds, the connecting end of
// its clients, and the checks a server makes of an accepted connection.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "fs/file.h"
#include "fs/io_error.h"

namespace dovek_fs::unix_socket {

// The longest socket path: the address holds 104 bytes with the terminating NUL.
inline constexpr size_t MAX_PATH_BYTES = 103;

// A listening socket bound at `path` (which must not exist), non-blocking. The socket file is
// created with `mode` already, so nobody else can connect between the bind and a later chmod. A
// NUL byte or a path over MAX_PATH_BYTES is InvalidInput, before any socket is made.
// The caller owns the descriptor.
[[nodiscard]] std::expected<int, io::IoError> listen(const std::filesystem::path& path, unsigned mode,
                                                     int backlog = 128);
// A blocking connection to the socket at `path`.
[[nodiscard]] std::expected<file::Fd, io::IoError> connect(const std::filesystem::path& path);
// One connection attempt that never blocks: a listener whose queue is full fails at once with
// EAGAIN, which the caller may try again. The descriptor is left blocking.
[[nodiscard]] std::expected<file::Fd, io::IoError> connect_now(const std::filesystem::path& path);
// The user id of the process at the other end of a connected socket.
[[nodiscard]] std::expected<uint32_t, io::IoError> peer_uid(int fd);
// Whether the peer of a connected socket has hung up without sending anything: its end of the
// stream is all there is to read. Never blocks and consumes nothing; false when bytes wait or
// the answer cannot be had.
[[nodiscard]] bool peer_gone_silent(int fd);
// This process's effective user id.
uint32_t own_uid();
// A second descriptor of the same socket, close-on-exec: one for each direction's user.
[[nodiscard]] std::expected<int, io::IoError> duplicate(int fd);
// Bounds every later send and receive on `fd` by `timeout` (a zero timeout is InvalidInput); a
// receive that waits longer fails with the would-block error.
[[nodiscard]] std::expected<void, io::IoError> set_timeouts(int fd, std::chrono::microseconds timeout);
// Ends the sending direction; the peer reads the end of the stream.
[[nodiscard]] std::expected<void, io::IoError> shutdown_write(int fd);
// Reads and writes on `fd` (and on every copy of it) no longer block.
[[nodiscard]] std::expected<void, io::IoError> set_nonblocking(int fd);

}  // namespace dovek_fs::unix_socket
