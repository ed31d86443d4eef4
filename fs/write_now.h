#pragma once

// Writes that never make their writer wait, for a writer that must not block its thread and
// leaves what a descriptor does not take to a writer that may.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "fs/io_error.h"

namespace dovek_fs::write_now {

// How a descriptor takes bytes at once, found once by `kind_of`: a socket by non-blocking sends;
// a pipe by pieces of at most PIPE_BUF bytes while it polls writable, which never block a pipe's
// one writer. Nothing else (a terminal, a file) is written this way.
enum class Kind : uint8_t { Socket, Pipe };
std::optional<Kind> kind_of(int fd);

// What `fd` takes of `bytes` at once, retrying when interrupted: 0 when it takes nothing now.
[[nodiscard]] std::expected<size_t, io::IoError> write(int fd, Kind kind, std::string_view bytes);

}  // namespace dovek_fs::write_now
