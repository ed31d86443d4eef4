#pragma once

// Reading a descriptor to its end without letting a growing or endless file take unbounded memory.

#include <cstddef>
#include <expected>
#include <string>

#include "fs/io_error.h"

namespace dovek_fs::bounded_read {

// Reads from `fd` until end of input or until `max_bytes` bytes have been read, whichever comes
// first; interrupted reads are retried. Does not close `fd`.
std::expected<std::string, io::IoError> read_up_to(int fd, size_t max_bytes);

}  // namespace dovek_fs::bounded_read
