#pragma once

// The terminal's foreground process group, handed to a child's group and back.

#include <sys/types.h>

#include <expected>

#include "fs/io_error.h"

namespace dovek_process {

// Makes `group` the foreground group of the terminal on standard input. SIGTTOU is blocked
// meanwhile, so that a background caller is not stopped by the hand-over itself.
[[nodiscard]] std::expected<void, dovek_fs::io::IoError> give_terminal_to(pid_t group);

}  // namespace dovek_process
